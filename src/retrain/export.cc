#include "retrain/export.h"

#include <filesystem>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/input_limits.h"
#include "host/user_model.h"
#include "retrain/flags.h"
#include "retrain/model_catalogue.h"
#include "retrain/model_report.h"
#include "retrain/retrain_request.h"
#include "retrain/run_paths.h"

namespace mlworker::retrain {
namespace {

// The files an export replaces, in the order of their renames.
constexpr const char* kExportedFiles[] = {kModelGraphFile, kLabelsFile, kModelJsonFile, kMetricsFile};

// The new description; `model_name` as the request gives it.
Json fresh_description(const ModelExport& model, const std::string& model_name) {
  Json description = model.architecture.to_json("");
  description.erase("data_url");
  description.erase("package_model_file");
  description["graph_file_name"] = kModelGraphFile;
  description["model_dir_name"] = model.request.model_dir();
  description["model_name"] = model_name;
  description["final_tensor_name"] = model.settings.final_tensor_name();
  description["architecture"] = model.settings.architecture();
  description["accuracy"] = static_cast<double>(model.test.accuracy);
  description["accuracy_N"] = model.test.count;
  return description;
}

Json merged_into_existing(const std::string& existing_path, const Json& description) {
  if (!is_regular_file(existing_path)) return description;
  Json merged = read_model_description(existing_path);
  for (const auto& [name, value] : description.items()) merged[name] = value;
  return merged;
}

void check_labels_fit(std::uint64_t bytes) {
  if (bytes > kMaxLabelsFileBytes) {
    throw WorkerError(
        fmt::format("The label names make a {} of {} bytes, more than the limit of {} bytes that the "
                    "labelling job reads",
                    kLabelsFile, bytes, kMaxLabelsFileBytes));
  }
}

void check_description_fits(std::uint64_t bytes) {
  if (bytes > kMaxModelJsonBytes) {
    throw WorkerError(
        fmt::format("The model description {} would be {} bytes, more than the limit of {} bytes that "
                    "the labelling job reads (model_name and the existing members count)",
                    kModelJsonFile, bytes, kMaxModelJsonBytes));
  }
}

// The new layer as the frozen graph holds it: weights and biases as 32-bit constants.
std::uint64_t final_layer_bytes(const Architecture& architecture, std::size_t label_count) {
  return (static_cast<std::uint64_t>(architecture.bottleneck_tensor_size) + 1) * label_count * sizeof(float);
}

}  // namespace

Json model_description(const ModelExport& model) {
  return merged_into_existing(path_join(model.paths.user_model_dir, kModelJsonFile),
                              fresh_description(model, model.request.model_name()));
}

void export_model(const ModelExport& model, const std::string& frozen_graph, const ModelAccess& access) {
  std::vector<std::string> labels;
  for (const LabelImages& label : model.labelled_images) labels.push_back(label.label);
  const std::string labels_file = labels_text(labels);
  check_labels_fit(labels_file.size());
  if (frozen_graph.size() > kMaxGraphFileBytes) {
    throw WorkerError(
        fmt::format("The trained graph is {} bytes, more than the limit of {} bytes that the labelling "
                    "job reads",
                    frozen_graph.size(), kMaxGraphFileBytes));
  }

  // The existing description is read and merged under the lock, so that no other
  // export's members are lost between the read and the replacement.
  const std::string& dir = model.paths.user_model_dir;
  const DirectoryLock lock = lock_model_for_writing(dir, access);
  const std::string description = to_json_text(model_description(model));
  check_description_fits(description.size());
  const std::string_view contents[] = {frozen_graph, labels_file, description, model.metrics};
  std::vector<ReplacedFile> files;
  for (size_t i = 0; i < std::size(kExportedFiles); ++i) files.push_back({kExportedFiles[i], contents[i]});
  replace_files(dir, files, {{kTrainingCurvesDir, model.training_curves}}, access.replacement);
}

void check_graph_fits(const Architecture& architecture, std::size_t label_count, std::uint64_t base_graph_bytes) {
  const std::uint64_t layer = final_layer_bytes(architecture, label_count);
  if (base_graph_bytes + layer > kMaxGraphFileBytes) {
    throw WorkerError(
        fmt::format("The trained graph would be about {} bytes (the base network's {} and {} for a "
                    "final layer of {} labels), more than the limit of {} bytes that the labelling job "
                    "reads",
                    base_graph_bytes + layer, base_graph_bytes, layer, label_count, kMaxGraphFileBytes));
  }
}

void check_export_fits(const RetrainRequest& request, const TrainingSettings& settings, const RunPaths& paths,
                       const Architecture& architecture, const ModelAccess& access) {
  const std::string model_name = request.model_name_if_given().value_or("");

  std::size_t label_count = 0;
  if (const Json* sets = request.sets_if_object()) {
    std::uint64_t labels_bytes = 0;
    for (const auto& [label, ids] : sets->items()) {
      labels_bytes += label.size() + 1;
      // Names are distinct in the request; read back unchanged, they stay distinct.
      const std::string read_back = label_as_read_back(label);
      if (read_back != label) {
        throw WorkerError(
            fmt::format("The label name {} ends in white space, which {} does not keep: the labelling "
                        "job would read it as {}",
                        to_json_text(Json(label)), kLabelsFile, to_json_text(Json(read_back))));
      }
    }
    label_count = sets->size();
    check_labels_fit(labels_bytes);
  }

  std::error_code no_size;
  const std::uintmax_t base_bytes =
      std::filesystem::file_size(cached_graph_path(architecture, paths.base_network_cache()), no_size);
  check_graph_fits(architecture, label_count, no_size ? 0 : base_bytes);

  // The longest accuracy and count the export can write stand in for the real ones.
  const LabelledImages no_images;
  const ModelExport longest{request,   settings,
                            paths,     architecture,
                            no_images, TestResult{-1.17549435e-38f, std::numeric_limits<std::int64_t>::max(), {}},
                            "",        ""};
  // What the export's lock and replacement would refuse in the directory is refused now,
  // in the export's order. A replacement that a dead run left is completed first, so
  // that the description checked is the one the export will merge. Otherwise nothing is
  // locked (and no lock file made): a directory that was new stays empty when the run
  // ends before its export, and the export checks again under the lock.
  const std::string& dir = paths.user_model_dir;
  check_lock_file(dir);
  std::optional<DirectoryLock> lock;
  if (has_interrupted_replacement(dir) || has_replacement_leftovers(dir))
    lock.emplace(lock_model_for_writing(dir, access));
  check_description_fits(
      to_json_text(merged_into_existing(path_join(dir, kModelJsonFile), fresh_description(longest, model_name)))
          .size());
  check_replaceable_files(dir, {std::begin(kExportedFiles), std::end(kExportedFiles)});
}

}  // namespace mlworker::retrain
