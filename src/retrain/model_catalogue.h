// The base networks the retrain job can build on, by architecture name: Inception v3 and
// Mobilenet v1 in four versions ("1.0", "0.75", "0.50", "0.25") times four input sizes
// ("224", "192", "160", "128"), each float or "_quantized".
//
// find_architecture() returns the network's record, Architecture. Letter case is ignored
// for the lookup only. A malformed Mobilenet name is logged at error level and yields
// nullopt (the job refuses to train); a name of no family is logged and then thrown as
// a WorkerError "('Unknown architecture', '<name>')".
//
// The record knows where its archive lies on the model-download server, not which
// server: the server's URL is a setting that only a download reads, so a run whose
// network is cached never depends on it.
#pragma once

#include <optional>
#include <string>

#include "common/json_text.h"
#include "tf/image_preparation.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

// The public model-download server, the default of the setting model_server_url.
inline constexpr char kDefaultModelServerUrl[] = "https://storage.googleapis.com/download.tensorflow.org";

// One base network: where to get it, where to keep it, which of its tensors to use and
// how to prepare images for it. Members stand in the order of the record's JSON form,
// which model.json inherits, but for the preparation's (see to_json).
struct Architecture {
  std::string archive_path;        // on the server: data_url is the server's URL followed by it
  std::string package_model_file;  // the graph file at the archive's top level
  std::string graph_file_name;     // the graph file in the cache
  std::string model_dir_name;      // the cache directory below settings.base_network_cache, "/"-separated
  std::string model_name;          // for people: progress and log lines
  std::string bottleneck_tensor_name;
  int bottleneck_tensor_size = 0;
  std::string resized_input_tensor_name;
  // As the network's own graph prepares images, multiplying by the reciprocal of the std.
  // Inception's mean and std of 128 are integers, Mobilenet's 127.5 reals; model.json keeps which.
  tf::ImagePreparation preparation;
  bool quantize_layer = false;

  std::string data_url(const std::string& server_url) const { return server_url + archive_path; }

  // The record as JSON: data_url (for `server_url`), package_model_file, graph_file_name,
  // model_dir_name, model_name, bottleneck_tensor_name, bottleneck_tensor_size,
  // input_width, input_height, input_depth, resized_input_tensor_name, input_mean,
  // input_std, quantize_layer.
  Json to_json(const std::string& server_url) const;
};

// Refusals are logged to `console`.
std::optional<Architecture> find_architecture(const std::string& architecture, Console& console);

// The graph file of `architecture` in the base-network cache below `cache_root`.
std::string cached_graph_path(const Architecture& architecture, const std::string& cache_root);

}  // namespace mlworker::retrain
