// The frozen graph of a retrain session: its base network and final layer, alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "support/graph_runs.h"
#include "support/retrain_test_support.h"
#include "tf/model_graph.h"
#include "tf/retrain_session_state.h"

namespace mlworker::tf {
namespace {

using ::testing::ElementsAre;
using namespace mlworker::tf::testing;
using mlworker::testing::TempDir;

TEST(FrozenGraph, IsTheBaseNetworkAndTheLayerAndRunsAsTheSessionDoes) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::mobilenet_v1, 24);
  auto session = open_session(base, retrain_preparation(24, 24, 3, 127.5, 127.5),
                              layer_of(2, base.bottleneck_size, 0.5, "labels"));
  // Train a little, so that the frozen values are not the initial ones.
  const std::vector<float> red = session->bottleneck_of_jpeg(uniform_jpeg(24, 24, 250, 10, 10));
  const std::vector<float> blue = session->bottleneck_of_jpeg(uniform_jpeg(24, 24, 10, 10, 250));
  Batch batch{2, feed_values(red), {1, 0, 0, 1}};
  batch.bottlenecks.insert(batch.bottlenecks.end(), blue.begin(), blue.end());
  for (int step = 0; step < 3; ++step) session->train_step(batch);

  const std::string bytes = session->frozen_graph();
  const tfproto::GraphDef frozen = parse_graph(bytes);
  std::set<std::string> ops;
  for (const auto& node : frozen.node()) ops.insert(node.op());
  for (const char* gone : {"VariableV2", "Assign", "ApplyGradientDescent", "ScalarSummary", "HistogramSummary",
                           "MergeSummary", "DecodeJpeg", "ResizeBilinear", "Round", "Softmax", "NoOp"}) {
    EXPECT_EQ(ops.count(gone), 0u) << gone;
  }
  const auto names = ops_by_name(frozen);
  EXPECT_EQ(names.count("input_1/GroundTruthInput"), 0u);
  EXPECT_EQ(names.at("input"), "Placeholder");
  EXPECT_EQ(names.at("input_1/BottleneckInputPlaceholder"), "PlaceholderWithDefault");
  EXPECT_EQ(names.at(kWeights), "Const");
  EXPECT_EQ(names.at(kBiases), "Const");
  EXPECT_EQ(names.at("labels"), "Sigmoid");

  // The labelling job's loader, fed the image as the training graph prepares it, gives
  // what the session gives for it.
  const auto& state = RetrainSessionAccess::state(*session);
  std::vector<std::pair<std::string, Tensor>> jpeg;
  jpeg.emplace_back(tensor_name(state.jpeg_input), Tensor::of_string(uniform_jpeg(24, 24, 120, 30, 200)));
  const std::vector<Tensor> decoded =
      RetrainSessionAccess::run(*session, std::move(jpeg), {tensor_name(state.decoded_image)});
  const std::vector<float> image = decoded[0].float_values("the image");
  std::vector<std::pair<std::string, Tensor>> prepared_image;
  prepared_image.emplace_back(tensor_name(state.resized_input), Tensor::of_floats(decoded[0].shape(), image));
  const std::vector<float> expected =
      RetrainSessionAccess::run(*session, std::move(prepared_image), {tensor_name(state.output)})[0].float_values(
          "the output");
  ASSERT_EQ(expected.size(), 2u);

  write_file_atomically(dir / "model_graph.pb", bytes);
  FrozenModel model = FrozenModel::load(dir / "model_graph.pb");
  FloatTensor prepared{{1, 24, 24, 3}, image};
  EXPECT_EQ(model.run(prepared, "import/input", 0, "import/labels"), expected);
}

TEST(FrozenGraph, OfAQuantisedLayerQuantisesWithTheLastRangesAsConstants) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 3, 1);
  auto session = open_session(flat, retrain_preparation(1, 3, 1, 0, 1), quantized(layer_of(2, 3, 0.5)));
  const Batch batch{3, {1, 2, 3, -1, 0, 1, 0.5f, -2, 4}, {1, 0, 0, 1, 1, 1}};
  for (int step = 0; step < 3; ++step) session->train_step(batch);
  session->evaluate(batch, false);

  const std::string frozen_bytes = session->frozen_graph();
  const tfproto::GraphDef frozen = parse_graph(frozen_bytes);
  std::set<std::string> ops;
  for (const auto& node : frozen.node()) ops.insert(node.op());
  for (const char* gone : {"VariableV2", "Assign", "AssignAdd", "AssignSub"}) EXPECT_EQ(ops.count(gone), 0u) << gone;

  // Each quantisation reads its range as constants holding the session's values.
  std::vector<std::pair<std::string, Tensor>> ranges;  // the updates' outputs, fed as they stand
  int fake_quants = 0;
  for (const auto& node : frozen.node()) {
    if (node.op() != "FakeQuantWithMinMaxVars") continue;
    ++fake_quants;
    SCOPED_TRACE(node.name());
    const std::string scope = node.name().substr(0, node.name().rfind('/'));
    ASSERT_THAT(node.input(), ElementsAre(::testing::_, scope + "/min", scope + "/max"));
    for (const char* end : {"min", "max"}) {
      const float value =
          RetrainSessionAccess::run(*session, {}, {scope + "/" + end + ":0"})[0].float_values("a range").at(0);
      EXPECT_THAT(constant_values(frozen, scope + "/" + end), ElementsAre(value));
      ranges.emplace_back(scope + (end == std::string("min") ? "/AssignMinEma" : "/AssignMaxEma") + "/Assign:0",
                          Tensor::of_floats({}, {value}));
    }
  }
  EXPECT_EQ(fake_quants, 3);

  // Alone, it gives what the session gives when the ranges stay as they are.
  const std::vector<float> bottlenecks(batch.bottlenecks.begin(), batch.bottlenecks.end());
  NamedFeeds alone_feeds;
  alone_feeds.emplace_back("input/BottleneckInputPlaceholder:0", Tensor::of_floats({3, 3}, bottlenecks));
  const std::vector<float> alone = values_of(run_alone(frozen_bytes, std::move(alone_feeds), {"final_result:0"})[0]);
  ranges.emplace_back("input/BottleneckInputPlaceholder:0", Tensor::of_floats({3, 3}, bottlenecks));
  const std::vector<Tensor> out = RetrainSessionAccess::run(*session, std::move(ranges), {"final_result:0"});
  ASSERT_EQ(alone.size(), 6u);
  EXPECT_EQ(alone, out[0].float_values("the output"));
}

TEST(FrozenGraph, KeepsInceptionsOwnDecodingButNotTheTrainingGraphs) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 16);
  auto session = open_session(base, retrain_preparation(16, 16, 3, 128, 128), layer_of(2, 2048));
  const auto names = ops_by_name(parse_graph(session->frozen_graph()));
  // The base network stays whole from its JPEG input to the bottleneck.
  for (const char* kept : {"DecodeJpeg/contents", "DecodeJpeg", "Mul", "pool_3/_reshape", "final_result"}) {
    EXPECT_EQ(names.count(kept), 1u) << kept;
  }
  for (const char* gone : {"DecodeJPGInput", "DecodeJpeg_1", "Mul_1", "cross_entropy/Mean", "accuracy/accuracy/Mean"}) {
    EXPECT_EQ(names.count(gone), 0u) << gone;
  }
}

}  // namespace
}  // namespace mlworker::tf
