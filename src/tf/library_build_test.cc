/*
 * Checks that this_library_build() describes the TensorFlow file this process has loaded, and that
 * the bottleneck digest depends on each fact of that build. Graph, tensor names and preparation
 * stay the same throughout, so a difference between two digests can come from the build alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "support/image_preparations.h"
#include "tf/bottleneck_computation.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf {
namespace {

// A float placeholder read by an Identity, just enough to have the tensors in:0 and bottleneck:0
// that the digests below name. It is serialised and parsed again because GraphMessage is made from
// bytes.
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

#ifdef _WIN32
// The values for the other platform must differ from those of the one compiled for, or the altered
// builds below would equal the real one.
constexpr char kPlatform[] = "windows-msvc";
constexpr char kOtherPlatform[] = "linux";
constexpr char kOtherFile[] = "libtensorflow_cc.so.2";
#else
constexpr char kPlatform[] = "linux";
constexpr char kOtherPlatform[] = "windows-msvc";
constexpr char kOtherFile[] = "_pywrap_tensorflow_common.dll";
#endif

// The file name past the last separator.
std::string file_name_of(const std::string& path) { return path.substr(path.find_last_of("/\\") + 1); }

TEST(LibraryBuild, IsTheLoadedLibrarysFileAndAnotherBuildNeverSharesADigest) {
  const LibraryBuild& own = this_library_build();
  EXPECT_EQ(own.platform, kPlatform);
  EXPECT_THAT(own.version, ::testing::StartsWith("2."));
  // The C API lives in one of the libraries TensorFlow ships (two on Linux, one DLL on
  // Windows); the size is that file's.
  std::vector<std::string> names;
  // The macro expands to a list of paths, one for each library file.
  for (const char* path : {MLWORKER_TENSORFLOW_LIBRARIES}) {
    names.push_back(file_name_of(path));
    if (names.back() == own.file_name) {
      EXPECT_EQ(own.file_size, file_size(path));
    }
  }
  // Without a matching name the size comparison above would never have run.
  ASSERT_THAT(names, ::testing::Contains(own.file_name));

  const GraphMessage graph = placeholder_through_identity();
  const ImagePreparation preparation = testing::labelling_preparation(8, 8, 128, 128);
  const auto digest = [&](const LibraryBuild& build) {
    return bottleneck_computation(graph, "in:0", "bottleneck:0", preparation, build).value();
  };
  // Leaving the build out must mean the loaded library's own.
  EXPECT_EQ(digest(own), bottleneck_computation(graph, "in:0", "bottleneck:0", preparation).value());

  // Changes platform and file name together, as a real move between systems would; each of the
  // next four builds alters a single field, so a field left out of the digest shows up by itself.
  LibraryBuild other_build = own;
  other_build.platform = kOtherPlatform;
  other_build.file_name = kOtherFile;
  LibraryBuild other_platform = own;
  other_platform.platform = kOtherPlatform;
  LibraryBuild other_file = own;
  other_file.file_name = kOtherFile;
  LibraryBuild other_size = own;
  other_size.file_size += 1;
  LibraryBuild other_version = own;
  other_version.version += ".1";
  for (const LibraryBuild& build : {other_build, other_platform, other_file, other_size, other_version}) {
    SCOPED_TRACE(build.platform + " " + build.file_name + " " + std::to_string(build.file_size) + " " + build.version);
    EXPECT_NE(digest(build), digest(own));
  }
}

}  // namespace
}  // namespace mlworker::tf
