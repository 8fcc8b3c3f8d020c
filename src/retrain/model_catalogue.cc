#include "retrain/model_catalogue.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <vector>

#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/number.h"

namespace mlworker::retrain {
namespace {

constexpr std::array<const char*, 4> kMobilenetVersions = {"1.0", "0.75", "0.50", "0.25"};
constexpr std::array<const char*, 4> kMobilenetSizes = {"224", "192", "160", "128"};

bool is_one_of(const std::string& text, const std::array<const char*, 4>& choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

// Only ASCII letters change: the names of both families are ASCII, so no other
// character can turn a name into one of theirs.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> split_at_underscores(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('_', start);
    pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// A text quoted the way the host has always seen it in this failure: single quotes,
// or double quotes when the text holds a single quote and no double one; backslashes
// and control characters escaped.
std::string quoted_for_failure(const std::string& text) {
  const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

Architecture inception_v3_info() {
  Architecture info;
  info.archive_path = "/models/image/imagenet/inception-2015-12-05.tgz";
  info.package_model_file = "classify_image_graph_def.pb";
  info.graph_file_name = "classify_image_graph_def.pb";
  info.model_dir_name = "system/inception_v3";
  info.model_name = "Inception v3";
  info.bottleneck_tensor_name = "pool_3/_reshape:0";
  info.bottleneck_tensor_size = 2048;
  info.resized_input_tensor_name = "Mul:0";
  info.preparation = {
      299, 299, 3, Number::of_integer(128), Number::of_integer(128), tf::Scaling::multiply_by_reciprocal};
  info.quantize_layer = false;
  return info;
}

Architecture mobilenet_v1_info(const std::string& version, const std::string& size, bool quantized) {
  const std::string variant = "mobilenet_v1_" + version + "_" + size;
  const std::string graph_file = quantized ? "quantized_frozen_graph.pb" : "frozen_graph.pb";
  const int pixels = std::stoi(size);  // one of the four sizes checked above
  Architecture info;
  info.archive_path = "/models/" + variant + (quantized ? "_quantized_frozen.tgz" : "_frozen.tgz");
  info.package_model_file = graph_file;
  info.graph_file_name = graph_file;
  info.model_dir_name = quantized ? variant + "_quantized_frozen" : "system/" + variant;
  info.model_name = fmt::format("Mobilenet v1 {0} - {1} x {1}", version, size) + (quantized ? " - quantized" : "");
  info.bottleneck_tensor_name = "MobilenetV1/Predictions/Reshape:0";
  info.bottleneck_tensor_size = 1001;
  info.resized_input_tensor_name = quantized ? "Placeholder:0" : "input:0";
  info.preparation = {
      pixels, pixels, 3, Number::of_real(127.5), Number::of_real(127.5), tf::Scaling::multiply_by_reciprocal};
  info.quantize_layer = quantized;
  return info;
}

}  // namespace

Json Architecture::to_json(const std::string& server_url) const {
  Json info = Json::object();
  info["data_url"] = data_url(server_url);
  info["package_model_file"] = package_model_file;
  info["graph_file_name"] = graph_file_name;
  info["model_dir_name"] = model_dir_name;
  info["model_name"] = model_name;
  info["bottleneck_tensor_name"] = bottleneck_tensor_name;
  info["bottleneck_tensor_size"] = bottleneck_tensor_size;
  info["input_width"] = preparation.width;
  info["input_height"] = preparation.height;
  info["input_depth"] = preparation.depth;
  info["resized_input_tensor_name"] = resized_input_tensor_name;
  info["input_mean"] = preparation.mean.to_json();
  info["input_std"] = preparation.std.to_json();
  info["quantize_layer"] = quantize_layer;
  return info;
}

std::optional<Architecture> find_architecture(const std::string& architecture, Console& console) {
  const std::string name = ascii_lower(architecture);
  if (name == "inception_v3") return inception_v3_info();

  if (name.rfind("mobilenet_", 0) == 0) {
    const auto refuse = [&console](const std::string& message) -> std::optional<Architecture> {
      console.error(message);
      return std::nullopt;
    };
    const std::vector<std::string> pieces = split_at_underscores(name);
    if (pieces.size() != 3 && pieces.size() != 4) {
      return refuse(fmt::sprintf("Couldn't understand architecture name '%s'", name));
    }
    const std::string& version = pieces[1];
    if (!is_one_of(version, kMobilenetVersions)) {
      return refuse(fmt::sprintf(
          "\"The Mobilenet version should be '1.0', '0.75', '0.50', or '0.25',\n  but found '%s' for architecture '%s'",
          version, name));
    }
    const std::string& size = pieces[2];
    if (!is_one_of(size, kMobilenetSizes)) {
      return refuse(fmt::sprintf(
          "The Mobilenet input size should be '224', '192', '160', or '128',\n but found '%s' for architecture '%s'",
          size, name));
    }
    if (pieces.size() == 4 && pieces[3] != "quantized") {
      return refuse(fmt::sprintf("Couldn't understand architecture suffix '%s' for '%s'", pieces[3], name));
    }
    return mobilenet_v1_info(version, size, /*quantized=*/pieces.size() == 4);
  }

  console.error(fmt::sprintf("Couldn't understand architecture name '%s'", name));
  throw WorkerError("('Unknown architecture', " + quoted_for_failure(name) + ")");
}

std::string cached_graph_path(const Architecture& architecture, const std::string& cache_root) {
  return path_join(path_join(cache_root, architecture.model_dir_name), architecture.graph_file_name);
}

}  // namespace mlworker::retrain
