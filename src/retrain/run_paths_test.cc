#include "retrain/run_paths.h"

#include <gtest/gtest.h>

namespace mlworker::retrain {
namespace {

// The cache of base networks is shared by every run of the host; the rest belongs to
// the run's own work directory, which goes with it.
TEST(RunPaths, ARunsFilesStayInItsWorkDirectoryAndTheNetworksInTheSharedCache) {
  const RunPaths paths{"/work/w1", "/data/models/user/m", "/data"};
  EXPECT_EQ(paths.image_dir(), "/work/w1/images");
  EXPECT_EQ(paths.summaries_dir(), "/work/w1/summaries");
  EXPECT_EQ(paths.temp_dir(), "/work/w1/temp");
  EXPECT_EQ(paths.intermediate_output_graphs_dir(), "/work/w1/intermediate");
  EXPECT_EQ(paths.bottleneck_dir(), "/work/w1/bottleneck");
  EXPECT_EQ(paths.base_network_cache(), "/data/models");
}

}  // namespace
}  // namespace mlworker::retrain
