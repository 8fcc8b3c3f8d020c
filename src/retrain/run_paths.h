// Where a retrain run keeps its files, derived from the request's directories when a
// step needs one; the request cannot move them.
//
//   work directory      <work_dir>/<random id>, the run's own, removed at its end:
//                       images/, bottleneck/, summaries/, temp/, intermediate/
//   user model          <user_data_dir>/models/user/<model_dir> (host/user_model.h)
//   base networks       <user_data_dir>/models, the cache of downloaded networks
#pragma once

#include <string>

namespace mlworker::retrain {

struct RunPaths {
  std::string work_dir;        // the run's own work directory
  std::string user_model_dir;  // where the trained model goes
  std::string user_data_dir;   // the host's data directory

  std::string image_dir() const;
  std::string bottleneck_dir() const;
  std::string summaries_dir() const;
  std::string temp_dir() const;
  std::string intermediate_output_graphs_dir() const;
  // The root below which base networks are cached (model_catalogue.h).
  std::string base_network_cache() const;
};

}  // namespace mlworker::retrain
