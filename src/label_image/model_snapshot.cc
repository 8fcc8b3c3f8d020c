#include "label_image/model_snapshot.h"

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/json_members.h"
#include "host/user_model.h"
#include "tf/graph_vetting.h"

namespace mlworker::label_image {

std::string graph_file_name(const Json& description) {
  const std::string name = require_string(description, "graph_file_name", kModelJsonFile);
  if (!is_plain_file_name(name)) {
    throw WorkerError(
        fmt::format("The member 'graph_file_name' of {} must be a plain file name inside the model "
                    "directory, not {}",
                    kModelJsonFile, to_json_text(Json(name))));
  }
  return name;
}

ModelSnapshot read_model_snapshot(const std::string& model_dir, const ModelAccess& access) {
  // A directory that is not there has nothing to lock; the description's read says so.
  std::optional<DirectoryLock> lock;
  if (is_directory(model_dir)) lock.emplace(lock_model_for_reading(model_dir, access));
  const std::string description_path = path_join(model_dir, kModelJsonFile);
  ModelSnapshot snapshot;
  snapshot.description = ReadFile::of([&] { return read_model_description_bytes(description_path); });
  // The graph's name is in the description; when it cannot be had, the job fails on the
  // description before it asks for the graph.
  std::string graph_path;
  try {
    std::string bytes = ReadFile(snapshot.description).take();
    graph_path = path_join(model_dir, graph_file_name(model_description_of_bytes(bytes, description_path)));
  } catch (const std::exception&) {
  }
  snapshot.graph = ReadFile::of([&] {
    if (graph_path.empty()) throw WorkerError("The model's graph was not read: " + description_path + " names none");
    return tf::read_graph_file_bytes(graph_path);
  });
  snapshot.labels = ReadFile::of([&] { return read_labels_file_bytes(path_join(model_dir, kLabelsFile)); });
  return snapshot;
}

}  // namespace mlworker::label_image
