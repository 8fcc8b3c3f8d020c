#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "support/image_preparations.h"
#include "tf/bottleneck_computation.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf {
namespace {

GraphMessage placeholder_through_identity() {
  tfproto::GraphDef graph;
  tfproto::NodeDef* input = graph.add_node();
  input->set_name("in");
  input->set_op("Placeholder");
  (*input->mutable_attr())["dtype"].set_type(tfproto::DT_FLOAT);
  tfproto::NodeDef* output = graph.add_node();
  output->set_name("bottleneck");
  output->set_op("Identity");
  output->add_input("in");
  (*output->mutable_attr())["T"].set_type(tfproto::DT_FLOAT);
  return GraphMessage::parse(graph.SerializeAsString(), "test.pb");
}

TEST(LibraryBuild, IsTheLoadedLibrarysFileAndAnotherBuildNeverSharesADigest) {
  const LibraryBuild& own = this_library_build();
  EXPECT_EQ(own.platform, "linux");
  EXPECT_THAT(own.version, ::testing::StartsWith("2."));
  // The C API lives in one of the two libraries the wheel ships; the size is that file's.
  const std::string cc = MLWORKER_TENSORFLOW_CC;
  const std::string framework = MLWORKER_TENSORFLOW_FRAMEWORK;
  const std::string file = own.file_name == "libtensorflow_cc.so.2" ? cc : framework;
  ASSERT_THAT(own.file_name, ::testing::AnyOf("libtensorflow_cc.so.2", "libtensorflow_framework.so.2"));
  EXPECT_EQ(own.file_size, file_size(file));

  const GraphMessage graph = placeholder_through_identity();
  const ImagePreparation preparation = testing::labelling_preparation(8, 8, 128, 128);
  const auto digest = [&](const LibraryBuild& build) {
    return bottleneck_computation(graph, "in:0", "bottleneck:0", preparation, build).value();
  };
  EXPECT_EQ(digest(own), bottleneck_computation(graph, "in:0", "bottleneck:0", preparation).value());

  LibraryBuild windows = own;
  windows.platform = "windows-msvc";
  windows.file_name = "_pywrap_tensorflow_common.dll";
  LibraryBuild other_platform = own;
  other_platform.platform = "windows-msvc";
  LibraryBuild other_file = own;
  other_file.file_name = "_pywrap_tensorflow_common.dll";
  LibraryBuild other_size = own;
  other_size.file_size += 1;
  LibraryBuild other_version = own;
  other_version.version += ".1";
  for (const LibraryBuild& build : {windows, other_platform, other_file, other_size, other_version}) {
    SCOPED_TRACE(build.platform + " " + build.file_name + " " + std::to_string(build.file_size) + " " + build.version);
    EXPECT_NE(digest(build), digest(own));
  }
}

}  // namespace
}  // namespace mlworker::tf
