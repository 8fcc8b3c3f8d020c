// The frozen graph of a retrain session: its base network and final layer, alone. It is
// read and run here through the library's C interface, as the labelling job reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/imported_graph.h"
#include "support/retrain_test_support.h"
#include "tf/library_graph.h"
#include "tf/library_tensor.h"
#include "tf/model_graph.h"
#include "tf/retrain_session_state.h"

namespace mlworker::tf {
namespace {

using ::testing::ElementsAre;
using namespace mlworker::tf::testing;
using mlworker::testing::TempDir;
using testing::ImportedGraph;

// A frozen graph imported as it is, in a session of its own.
class Frozen {
 public:
  explicit Frozen(const std::string& bytes) : imported_(bytes) {}

  std::map<std::string, std::string> ops_by_name() const { return imported_.ops_by_name(); }

  std::vector<std::string> inputs_of(const std::string& name) const {
    TF_Operation* operation = imported_.graph().operation(name);
    std::vector<std::string> inputs;
    for (int i = 0; i < TF_OperationNumInputs(operation); ++i) {
      inputs.push_back(tensor_name(TF_OperationInput({operation, i})));
    }
    return inputs;
  }

  std::vector<float> constant_values(const std::string& name) const {
    return ImportedGraph::constant(imported_.graph().operation(name)).float_values(name);
  }

  // The values of the tensor `fetch`, fed `feeds`: the session's tensors, copied.
  std::vector<float> run(const std::string& fetch,
                         const std::vector<std::pair<std::string, tensorflow::Tensor>>& feeds = {}) {
    std::vector<std::pair<std::string, Tensor>> fed;
    for (const auto& [name, value] : feeds) {
      const auto flat = value.flat<float>();
      std::vector<std::int64_t> shape;
      for (int d = 0; d < value.dims(); ++d) shape.push_back(value.dim_size(d));
      fed.emplace_back(name, Tensor::of_floats(shape, std::vector<float>(flat.data(), flat.data() + flat.size())));
    }
    Tensor output;
    imported_.run(fetch, std::move(fed), output).check("Cannot run the frozen graph");
    return output.float_values(fetch);
  }

 private:
  ImportedGraph imported_;
};

std::set<std::string> ops_of(const Frozen& frozen) {
  std::set<std::string> ops;
  for (const auto& [name, op] : frozen.ops_by_name()) ops.insert(op);
  return ops;
}

TEST(FrozenGraph, IsTheBaseNetworkAndTheLayerAndRunsAsTheSessionDoes) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::mobilenet_v1, 24);
  auto session = open_session(base, {24, 24, 3, 127.5, 127.5}, layer_of(2, base.bottleneck_size, 0.5, "labels"));
  // Train a little, so that the frozen values are not the initial ones.
  const std::vector<float> red = session->bottleneck_of_jpeg(uniform_jpeg(24, 24, 250, 10, 10));
  const std::vector<float> blue = session->bottleneck_of_jpeg(uniform_jpeg(24, 24, 10, 10, 250));
  Batch batch{2, feed_values(red), {1, 0, 0, 1}};
  batch.bottlenecks.insert(batch.bottlenecks.end(), blue.begin(), blue.end());
  for (int step = 0; step < 3; ++step) session->train_step(batch);

  const std::string bytes = session->frozen_graph();
  const Frozen frozen(bytes);
  const std::set<std::string> ops = ops_of(frozen);
  for (const char* gone : {"VariableV2", "Assign", "ApplyGradientDescent", "ScalarSummary", "HistogramSummary",
                           "MergeSummary", "DecodeJpeg", "ResizeBilinear", "Round", "Softmax", "NoOp"}) {
    EXPECT_EQ(ops.count(gone), 0u) << gone;
  }
  const auto names = frozen.ops_by_name();
  EXPECT_EQ(names.count("input_1/GroundTruthInput"), 0u);
  EXPECT_EQ(names.at("input"), "Placeholder");
  EXPECT_EQ(names.at("input_1/BottleneckInputPlaceholder"), "PlaceholderWithDefault");
  EXPECT_EQ(names.at(kWeights), "Const");
  EXPECT_EQ(names.at(kBiases), "Const");
  EXPECT_EQ(names.at("labels"), "Sigmoid");

  // The labelling job's loader, fed the image as the training graph prepares it, gives
  // what the session gives for it.
  auto& state = RetrainSessionAccess::state(*session);
  std::vector<tensorflow::Tensor> out;
  state.jpeg_feed[0].second.scalar<tensorflow::tstring>()() = uniform_jpeg(24, 24, 120, 30, 200);
  check_status(state.session->Run(state.jpeg_feed, {state.decoded_image}, {}, &out), "decode");
  const tensorflow::Tensor image = out[0];
  check_status(state.session->Run({{state.resized_input, image}}, {state.output}, {}, &out), "session output");
  const std::vector<float> expected(out[0].flat<float>().data(), out[0].flat<float>().data() + 2);

  write_file_atomically(dir / "model_graph.pb", bytes);
  FrozenModel model = FrozenModel::load(dir / "model_graph.pb", "import");
  FloatTensor prepared{
      {1, 24, 24, 3}, std::vector<float>(image.flat<float>().data(), image.flat<float>().data() + image.NumElements())};
  EXPECT_EQ(model.run(prepared, "import/input", 0, "import/labels"), expected);
}

TEST(FrozenGraph, OfAQuantisedLayerQuantisesWithTheLastRangesAsConstants) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 3, 1);
  auto session = open_session(flat, {3, 1, 1, 0, 1}, quantized(layer_of(2, 3, 0.5)));
  const Batch batch{3, {1, 2, 3, -1, 0, 1, 0.5f, -2, 4}, {1, 0, 0, 1, 1, 1}};
  for (int step = 0; step < 3; ++step) session->train_step(batch);
  session->evaluate(batch, false);

  Frozen frozen(session->frozen_graph());
  const std::set<std::string> ops = ops_of(frozen);
  for (const char* gone : {"VariableV2", "Assign", "AssignAdd", "AssignSub"}) EXPECT_EQ(ops.count(gone), 0u) << gone;

  // Each quantisation reads its range as constants holding the session's values.
  auto& state = RetrainSessionAccess::state(*session);
  std::vector<std::pair<std::string, tensorflow::Tensor>> ranges;  // the updates' outputs, fed as they stand
  int fake_quants = 0;
  for (const auto& [name, op] : frozen.ops_by_name()) {
    if (op != "FakeQuantWithMinMaxVars") continue;
    ++fake_quants;
    SCOPED_TRACE(name);
    const std::string scope = name.substr(0, name.rfind('/'));
    ASSERT_THAT(frozen.inputs_of(name), ElementsAre(::testing::_, scope + "/min:0", scope + "/max:0"));
    for (const char* end : {"min", "max"}) {
      std::vector<tensorflow::Tensor> value;
      check_status(state.session->Run({}, {scope + "/" + end + ":0"}, {}, &value), "read a range");
      EXPECT_THAT(frozen.constant_values(scope + "/" + end), ElementsAre(value[0].scalar<float>()()));
      ranges.emplace_back(scope + (end == std::string("min") ? "/AssignMinEma" : "/AssignMaxEma") + "/Assign:0",
                          value[0]);
    }
  }
  EXPECT_EQ(fake_quants, 3);

  // Alone, it gives what the session gives when the ranges stay as they are.
  tensorflow::Tensor bottlenecks(tensorflow::DT_FLOAT, tensorflow::TensorShape({3, 3}));
  std::copy(batch.bottlenecks.begin(), batch.bottlenecks.end(), bottlenecks.flat<float>().data());
  const std::vector<float> alone = frozen.run("final_result:0", {{"input/BottleneckInputPlaceholder:0", bottlenecks}});
  ranges.emplace_back(state.bottleneck_input, bottlenecks);
  std::vector<tensorflow::Tensor> out;
  check_status(state.session->Run(ranges, {state.output}, {}, &out), "run the session");
  ASSERT_EQ(alone.size(), 6u);
  EXPECT_EQ(alone, std::vector<float>(out[0].flat<float>().data(), out[0].flat<float>().data() + 6));
}

TEST(FrozenGraph, KeepsInceptionsOwnDecodingButNotTheTrainingGraphs) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 16);
  auto session = open_session(base, {16, 16, 3, 128, 128}, layer_of(2, 2048));
  const auto names = Frozen(session->frozen_graph()).ops_by_name();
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
