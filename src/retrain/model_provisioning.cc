#include "retrain/model_provisioning.h"

#include <filesystem>
#include <iostream>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "common/archive.h"
#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/random_id.h"
#include "host/http_client.h"
#include "host/job_control.h"
#include "host/url.h"
#include "retrain/flags.h"
#include "retrain/run_paths.h"

namespace mlworker::retrain {
namespace {

// The archive's URL on the model-download server. The setting is read here, when a
// download is due, and not before: a run whose network is cached must not fail on it.
std::string data_url(const Architecture& architecture, const TrainingSettings& settings) {
  const std::string server_url = settings.model_server_url();
  const std::optional<UrlParts> parts = parse_url(server_url);
  if (!parts || !is_https_or_loopback(*parts)) {
    throw WorkerError(
        fmt::format("The training setting 'model_server_url' must be an https URL (plain http only to this machine: "
                    "127.0.0.1, ::1 or localhost), not {}",
                    to_json_text(Json(server_url))));
  }
  return architecture.data_url(server_url);
}

BaseNetwork import_graph_file(const Architecture& architecture, const std::string& path) {
  std::unique_ptr<tf::TrainingGraph> graph = tf::TrainingGraph::import_base_network(path);
  const tf::GraphTensor bottleneck = graph->tensor(architecture.bottleneck_tensor_name);
  const tf::GraphTensor resized_input = graph->tensor(architecture.resized_input_tensor_name);
  return BaseNetwork{std::move(graph), bottleneck, resized_input};
}

// A directory that lives as long as the value.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string path) : path_(std::move(path)) { ensure_dir_exists(path_); }
  ~TemporaryDirectory() { rmtree(path_); }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

std::string download_progress_line(const std::string& model_name, std::uint64_t received,
                                   std::optional<std::uint64_t> total) {
  if (!total || *total == 0) return fmt::format("\r>> Downloading {} {} bytes", model_name, received);
  return fmt::sprintf("\r>> Downloading %s %.1f%%", model_name,
                      static_cast<double>(received) / static_cast<double>(*total) * 100.0);
}

std::optional<BaseNetwork> download_if_missing(const Architecture& architecture, const TrainingSettings& settings,
                                               const RunPaths& paths, JobControl& job_control, HttpClient& http,
                                               Console& console, const ArchiveCeilings& ceilings) {
  const std::string cache_root = paths.base_network_cache();
  if (path_exists(cached_graph_path(architecture, cache_root))) {
    console.line("Not extracting or downloading files, model already present in disk");
    return std::nullopt;
  }

  job_control.stop_if_canceled();
  job_control.update(0, "Downloading model...");

  const std::string url = data_url(architecture, settings);
  const std::string& model_name = architecture.model_name;
  const TemporaryDirectory download(path_join(paths.temp_dir(), random_uuid_hex()));
  const std::string& download_dir = download.path();
  const std::string archive_path = path_join(download_dir, "model.tgz");
  http.get_to_file(
      url, archive_path, BodyCeiling{ceilings.archive_bytes, "the base-network archive"},
      [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        console.write(download_progress_line(model_name, received, total));
      },
      DownloadSchemes::https_unless_loopback);
  console.line("");
  console.info(
      fmt::format("Successfully downloaded {} {} bytes.", model_name, std::filesystem::file_size(archive_path)));
  console.line("Extracting file from  " + archive_path);
  extract_tgz(archive_path, download_dir, ceilings.extraction);

  const std::string& package_file = architecture.package_model_file;
  const std::string extracted = path_join(download_dir, package_file);
  std::error_code error;
  if (std::filesystem::symlink_status(extracted, error).type() != std::filesystem::file_type::regular) {
    throw WorkerError("The archive " + url + " holds no file " + package_file + " at its top level");
  }
  std::optional<BaseNetwork> network;
  try {
    network = import_graph_file(architecture, extracted);
  } catch (const WorkerError& e) {
    throw WorkerError("The archive " + url + " holds no usable graph: " + e.what());
  }
  const std::string dest_directory = path_join(cache_root, architecture.model_dir_name);
  ensure_dir_exists(dest_directory);
  move_file(extracted, path_join(dest_directory, package_file));
  return network;
}

BaseNetwork import_base_network(const Architecture& architecture, const std::string& cache_root, Console& console,
                                std::optional<BaseNetwork> downloaded) {
  const std::string path = cached_graph_path(architecture, cache_root);
  console.line("Model path:  " + path);
  if (downloaded) return std::move(*downloaded);
  return import_graph_file(architecture, path);
}

BaseNetwork provide_base_network(const Architecture& architecture, const TrainingSettings& settings,
                                 const RunPaths& paths, JobControl& job_control, HttpClient& http, Console& console) {
  std::optional<BaseNetwork> downloaded =
      download_if_missing(architecture, settings, paths, job_control, http, console);
  return import_base_network(architecture, paths.base_network_cache(), console, std::move(downloaded));
}

}  // namespace mlworker::retrain
