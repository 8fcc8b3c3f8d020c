#include "retrain/run_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mlworker::retrain {
namespace {

// With '/' between the components, as Windows joins them with '\\'.
std::string generic(const std::string& path) { return std::filesystem::path(path).generic_string(); }

// The cache of base networks is shared by every run of the host; the rest belongs to
// the run's own work directory, which goes with it.
TEST(RunPaths, ARunsFilesStayInItsWorkDirectoryAndTheNetworksInTheSharedCache) {
  const RunPaths paths{"/work/w1", "/data/models/user/m", "/data"};
  EXPECT_EQ(generic(paths.image_dir()), "/work/w1/images");
  EXPECT_EQ(generic(paths.summaries_dir()), "/work/w1/summaries");
  EXPECT_EQ(generic(paths.temp_dir()), "/work/w1/temp");
  EXPECT_EQ(generic(paths.intermediate_output_graphs_dir()), "/work/w1/intermediate");
  EXPECT_EQ(generic(paths.bottleneck_dir()), "/work/w1/bottleneck");
  EXPECT_EQ(generic(paths.base_network_cache()), "/data/models");
}

}  // namespace
}  // namespace mlworker::retrain
