#include "host/user_model.h"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/json_file.h"
#include "common/utf8.h"

namespace mlworker {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes trailing white space, walking code points so multi-byte spaces are found.
std::string strip_trailing_space(const std::string& line) {
  size_t keep = 0;
  size_t pos = 0;
  while (pos < line.size()) {
    char32_t c = 0;
    size_t length = decode_code_point(line, pos, c);
    if (length == 0) {
      length = 1;
      c = 0xFFFD;
    }
    pos += length;
    if (!is_unicode_space(c)) keep = pos;
  }
  return line.substr(0, keep);
}

// Whether a model directory keeps `name` for itself (user_model_dir).
bool is_kept_by_a_model(const std::string& name) {
  for (const char* entry : {kModelGraphFile, kLabelsFile, kModelJsonFile, kMetricsFile, kTrainingCurvesDir}) {
    if (name == entry) return true;
  }
  return name.front() == '.';
}

}  // namespace

std::string user_model_dir(const std::string& user_data_dir, const std::string& model_dir) {
  if (!is_plain_relative_path(model_dir)) {
    throw WorkerError("model_dir must be a plain directory name, or several joined by '/', not '" + model_dir + "'");
  }
  for (std::size_t slash = model_dir.find('/'); slash != std::string::npos; slash = model_dir.find('/', slash + 1)) {
    const std::string segment = model_dir.substr(slash + 1, model_dir.find('/', slash + 1) - slash - 1);
    if (is_kept_by_a_model(segment)) {
      throw WorkerError(fmt::format(
          "model_dir '{}' may not hold '{}' below its first name: a model directory keeps that name for itself, and "
          "the model in '{}' would replace or remove it",
          model_dir, segment, model_dir.substr(0, slash)));
    }
  }
  return path_join(path_join(path_join(user_data_dir, "models"), "user"), model_dir);
}

std::string label_as_read_back(const std::string& name) { return strip_trailing_space(name); }

void require_distinct_labels(const std::vector<std::string>& labels, const std::string& label_file) {
  std::unordered_map<std::string_view, size_t> lines;
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto [first, inserted] = lines.emplace(labels[i], i);
    if (!inserted) {
      throw WorkerError(fmt::format("{} names {} on lines {} and {}: each output of the model needs a label of its own",
                                    label_file, to_json_text(Json(labels[i])), first->second + 1, i + 1));
    }
  }
}

std::vector<std::string> split_labels(const std::string& text) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      labels.push_back(strip_trailing_space(text.substr(start)));
      break;
    }
    labels.push_back(strip_trailing_space(text.substr(start, end - start)));
    start = end + 1;
  }
  return labels;
}

std::vector<std::string> load_labels(const std::string& label_file) {
  return labels_of_file_bytes(read_labels_file_bytes(label_file), label_file);
}

std::string read_labels_file_bytes(const std::string& label_file) {
  return read_regular_file(label_file, kMaxLabelsFileBytes, "Labels file");
}

std::vector<std::string> labels_of_file_bytes(const std::string& text, const std::string& label_file) {
  const size_t bad = find_invalid_utf8(text);
  if (bad != std::string::npos) {
    throw WorkerError("Labels file " + label_file + " is not UTF-8 (invalid byte at offset " + std::to_string(bad) +
                      ")");
  }
  return split_labels(text);
}

namespace {
constexpr char kModelDescription[] = "Model description";
}

Json read_model_description(const std::string& path) {
  return read_json_object_file(path, kModelDescription, kMaxModelJsonBytes);
}

std::string read_model_description_bytes(const std::string& path) {
  return read_regular_file(path, kMaxModelJsonBytes, kModelDescription);
}

Json model_description_of_bytes(const std::string& bytes, const std::string& path) {
  return parse_json_object_bytes(bytes, path, kModelDescription);
}

std::string labels_text(const std::vector<std::string>& labels) {
  std::string text;
  for (const auto& label : labels) {
    text += label;
    text += '\n';
  }
  return text;
}

}  // namespace mlworker
