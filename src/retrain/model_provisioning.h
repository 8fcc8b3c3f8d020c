// Base networks are cached under <user_data_dir>/models/<model_dir_name>/<graph file>
// and shared by all retrain runs. A network missing from the cache is downloaded from
// the model-download server into the run's temp directory, extracted, imported, and only
// then its graph file moved into the cache: a graph that does not parse, lacks a tensor
// of the record or is refused by the vetting (tf/graph_vetting.h) fails the run and
// leaves the cache as it was, so the next run downloads again. A cached file is used as
// it is, never replaced.
//
// The server is the setting model_server_url, read only when a download is needed. It
// must be an https URL; plain http is accepted only for a loopback host (127.0.0.0/8,
// ::1, localhost), where tests and local mirrors serve.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/archive.h"
#include "common/input_limits.h"
#include "retrain/model_catalogue.h"
#include "tf/training_graph.h"

namespace mlworker {
class Console;
class HttpClient;
class JobControl;
}  // namespace mlworker

namespace mlworker::retrain {

class TrainingSettings;
struct RunPaths;

// The ceilings of a base-network download: the archive's bytes and what it may expand to.
struct ArchiveCeilings {
  std::uint64_t archive_bytes = kMaxArchiveBytes;
  ExtractionLimits extraction;
};

// The imported network and its two tensors, found once, for the session to take over.
struct BaseNetwork {
  std::unique_ptr<tf::TrainingGraph> graph;
  tf::GraphTensor bottleneck_tensor;
  tf::GraphTensor resized_input_tensor;
};

// Reads paths.base_network_cache, and paths.temp_dir and settings.model_server_url only
// when the network is not in the cache. Returns the network imported from a download,
// for import_base_network, so that the first run imports it once; nothing when the cache
// held it. The download directory is gone on return, whichever way, so a download or
// extraction that failed half-way leaves nothing behind; the cache receives the graph
// file whole or not at all.
std::optional<BaseNetwork> download_if_missing(const Architecture& architecture, const TrainingSettings& settings,
                                               const RunPaths& paths, JobControl& job_control, HttpClient& http,
                                               Console& console, const ArchiveCeilings& ceilings = {});

// The network of `architecture` with its node names as they stand, and its bottleneck and
// resized-input tensors: `downloaded` when given, else the cached graph file imported.
BaseNetwork import_base_network(const Architecture& architecture, const std::string& cache_root, Console& console,
                                std::optional<BaseNetwork> downloaded = std::nullopt);

// The base network of `architecture`, ready for the session: from the cache, or
// downloaded into it first (download_if_missing), then imported once (import_base_network).
BaseNetwork provide_base_network(const Architecture& architecture, const TrainingSettings& settings,
                                 const RunPaths& paths, JobControl& job_control, HttpClient& http, Console& console);

// The download progress line: "\r>> Downloading <name> 12.5%" (or the bytes so far when
// the server announced no size).
std::string download_progress_line(const std::string& model_name, std::uint64_t received,
                                   std::optional<std::uint64_t> total);

}  // namespace mlworker::retrain
