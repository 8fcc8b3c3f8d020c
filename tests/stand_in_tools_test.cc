// The generators of stand-ins, run as the demo and other tests run them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "common/json_file.h"
#include "support/archives.h"
#include "support/image_preparations.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "tf/image_ops.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::run_process;

std::string tool(const std::string& name) { return std::string(MLWORKER_TOOLS_DIR) + "/" + name; }

class StandInTools : public ::testing::Test {
 protected:
  testing::TempDir temp_{"stand_in_tools"};
  const std::string dir_ = temp_.path().string();
};

TEST_F(StandInTools, BaseNetworksLandAtTheServerPathsWithTheGraphFileOnTop) {
  const auto result = run_process({tool("make_base_networks"), "--out", dir_});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "") << "a tool starts as quietly as the worker";
  struct Expected {
    std::string path, graph_file, input_node, bottleneck_node;
  };
  for (const Expected& e : std::vector<Expected>{
           {"models/image/imagenet/inception-2015-12-05.tgz", "classify_image_graph_def.pb", "Mul", "pool_3/_reshape"},
           {"models/mobilenet_v1_1.0_224_frozen.tgz", "frozen_graph.pb", "input", "MobilenetV1/Predictions/Reshape"},
           {"models/mobilenet_v1_1.0_224_quantized_frozen.tgz", "quantized_frozen_graph.pb", "Placeholder",
            "MobilenetV1/Predictions/Reshape"}}) {
    SCOPED_TRACE(e.path);
    const auto members = testing::read_tgz(read_file_bytes(dir_ + "/" + e.path));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].name, e.graph_file);
    EXPECT_EQ(members[0].kind, testing::ArchiveMember::Kind::file);
    // Node names stand in the serialized graph as plain text.
    EXPECT_THAT(members[0].content, HasSubstr(e.input_node));
    EXPECT_THAT(members[0].content, HasSubstr(e.bottleneck_node));
  }
}

// TensorFlow's libraries speak while they load, before any code of the tool runs, and
// what they say depends on the CPU and the environment: with its oneDNN operations
// asked for, every x86-64 CPU hears of them. A tool says only what it has to say.
TEST_F(StandInTools, ToolsHoldBackTensorFlowsStartUpLinesWhateverItSays) {
  for (const std::string onednn : {"0", "1"}) {
    const auto result = run_process({tool("make_demo_images"), "--out", dir_, "--count", "1"}, false,
                                    {"TF_ENABLE_ONEDNN_OPTS=" + onednn});
    EXPECT_EQ(result.exit_status, 0) << onednn;
    EXPECT_EQ(result.err, "") << "TF_ENABLE_ONEDNN_OPTS=" << onednn;
    EXPECT_EQ(result.out, "Wrote 1 images of 3 classes to " + dir_ + "\n");
  }
}

TEST_F(StandInTools, BaseNetworksRefuseAnArchitectureOutsideTheCatalogue) {
  for (const char* name : {"mobilenet_0.5_224", "mobilenet_1.0_225", "resnet_50"}) {
    const auto result = run_process({tool("make_base_networks"), "--out", dir_, "--architectures", name});
    EXPECT_EQ(result.exit_status, 2) << name;
    EXPECT_THAT(result.err, HasSubstr(name));
  }
}

TEST_F(StandInTools, TestModelIsAUserModelDirectory) {
  const std::string model = dir_ + "/colours";
  const auto result = run_process({tool("make_test_model"), "--dir", model, "--size", "64", "--mean", "127.5", "--std",
                                   "127.5", "--input", "input:0", "--labels", "red,dark,odd=1:0:0:0.5"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "") << "a tool starts as quietly as the worker";
  EXPECT_EQ(read_file_bytes(model + "/labels.txt"), "red\ndark\nodd\n");
  EXPECT_THAT(read_file_bytes(model + "/model_graph.pb"), HasSubstr("final_result"));
  const Json description = read_json_object_file(model + "/model.json", "model description");
  EXPECT_EQ(description.begin().key(), "graph_file_name");
  EXPECT_EQ(description["graph_file_name"], "model_graph.pb");
  EXPECT_EQ(description["input_height"], 64);
  EXPECT_EQ(description["input_mean"], 127.5);
  EXPECT_EQ(description["resized_input_tensor_name"], "input:0");
  EXPECT_EQ(description["final_tensor_name"], "final_result");
}

TEST_F(StandInTools, DemoImagesShowTheirClass) {
  const auto result = run_process(
      {tool("make_demo_images"), "--out", dir_, "--count", "6", "--size", "48", "--classes", "red,blue,stripes"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "") << "a tool starts as quietly as the worker";
  EXPECT_EQ(read_file_bytes(dir_ + "/sets.json"), R"({"red": [1, 4], "blue": [2, 5], "stripes": [3, 6]})");

  // Channel means and the spread of column brightness, from the decoded JPEG.
  tf::ImagePreparer preparation(tf::testing::labelling_preparation(48, 48, 0, 255));
  for (int id = 1; id <= 6; ++id) {
    SCOPED_TRACE(id);
    const auto pixels = preparation.prepare(read_file_bytes(dir_ + "/" + std::to_string(id) + ".jpg")).values;
    ASSERT_EQ(pixels.size(), 48u * 48u * 3u);
    double mean[3] = {0, 0, 0};
    for (size_t i = 0; i < pixels.size(); ++i) mean[i % 3] += pixels[i] / (48.0 * 48.0);
    double row_low = 1, row_high = 0, column_low = 1, column_high = 0;
    for (int k = 0; k < 48; ++k) {
      double row = 0, column = 0;
      for (int j = 0; j < 48; ++j) {
        for (int c = 0; c < 3; ++c) {
          row += pixels[(k * 48 + j) * 3 + c] / (48.0 * 3);
          column += pixels[(j * 48 + k) * 3 + c] / (48.0 * 3);
        }
      }
      row_low = std::min(row_low, row), row_high = std::max(row_high, row);
      column_low = std::min(column_low, column), column_high = std::max(column_high, column);
    }
    const double banding = std::max(row_high - row_low, column_high - column_low);
    switch (id % 3) {
      case 1:
        EXPECT_GT(mean[0], mean[1] + 0.4);
        EXPECT_GT(mean[0], mean[2] + 0.4);
        break;
      case 2:
        EXPECT_GT(mean[2], mean[0] + 0.4);
        EXPECT_GT(mean[2], mean[1] + 0.4);
        break;
      case 0: EXPECT_GT(banding, 0.2); break;
    }
    if (id % 3 != 0) {
      EXPECT_LT(banding, 0.2);
    }
  }
}

}  // namespace
}  // namespace mlworker
