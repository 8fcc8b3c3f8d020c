/*
 * Joins fixed names onto the run's directories at each call, without creating anything.
 */
#include "retrain/run_paths.h"

#include "common/files.h"

namespace mlworker::retrain {

std::string RunPaths::image_dir() const { return path_join(work_dir, "images"); }
std::string RunPaths::bottleneck_dir() const { return path_join(work_dir, "bottleneck"); }
std::string RunPaths::summaries_dir() const { return path_join(work_dir, "summaries"); }
std::string RunPaths::temp_dir() const { return path_join(work_dir, "temp"); }
std::string RunPaths::intermediate_output_graphs_dir() const { return path_join(work_dir, "intermediate"); }
// Below user_data_dir, not work_dir: removing the work directory leaves the downloaded networks
// for later runs.
std::string RunPaths::base_network_cache() const { return path_join(user_data_dir, "models"); }

}  // namespace mlworker::retrain
