#include "tf/stand_ins/stand_in_models.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>

#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/public/session.h"
#include "tf/status.h"

namespace mlworker::tf {
namespace {

// Loads a serialized GraphDef the way the worker's jobs see it (imported under
// "import") into a session, and runs it on one image.
class LoadedGraph {
 public:
  explicit LoadedGraph(const std::string& bytes) {
    if (!definition_.ParseFromString(bytes)) throw WorkerError("The generated graph does not parse");
    tensorflow::Graph graph(tensorflow::OpRegistry::Global());
    tensorflow::ImportGraphDefOptions options;
    options.prefix = "import";
    check_status(tensorflow::ImportGraphDef(options, definition_, &graph, nullptr), "Cannot import");
    tensorflow::GraphDef imported;
    graph.ToGraphDef(&imported);
    for (const auto& node : imported.node()) node_names_.insert(node.name());
    session_.reset(tensorflow::NewSession(tensorflow::SessionOptions()));
    check_status(session_->Create(imported), "Cannot create the session");
  }

  const tensorflow::GraphDef& definition() const { return definition_; }
  bool has_node(const std::string& name) const { return node_names_.count(name) > 0; }

  std::multiset<std::string> ops() const {
    std::multiset<std::string> ops;
    for (const auto& node : definition_.node()) ops.insert(node.op());
    return ops;
  }

  // Number of float values held in constants: the network's parameters.
  int64_t constant_floats() const {
    int64_t count = 0;
    for (const auto& node : definition_.node()) {
      if (node.op() != "Const") continue;
      const auto& tensor = node.attr().at("value").tensor();
      if (tensor.dtype() != tensorflow::DT_FLOAT) continue;
      int64_t elements = 1;
      for (const auto& dim : tensor.tensor_shape().dim()) elements *= dim.size();
      count += elements;
    }
    return count;
  }

  // Feeds an image of per-pixel values (already prepared) and fetches `output`.
  tensorflow::Tensor run(const std::string& input, const tensorflow::Tensor& image, const std::string& output) {
    std::vector<tensorflow::Tensor> outputs;
    check_status(session_->Run({{input, image}}, {output}, {}, &outputs), "Cannot run " + output);
    return outputs[0];
  }

 private:
  tensorflow::GraphDef definition_;
  std::set<std::string> node_names_;
  std::unique_ptr<tensorflow::Session> session_;
};

// A [1, height, width, 3] image of prepared values: `colour` everywhere, or, with
// `stripes`, pairs of columns of colour - stripes and colour + stripes in turn.
tensorflow::Tensor prepared_image(int height, int width, std::array<float, 3> colour, float stripes = 0) {
  tensorflow::Tensor image(tensorflow::DT_FLOAT, tensorflow::TensorShape({1, height, width, 3}));
  auto pixels = image.tensor<float, 4>();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) pixels(0, y, x, c) = colour[c] + ((x / 2) % 2 ? stripes : -stripes);
  return image;
}

std::vector<float> values_of(const tensorflow::Tensor& tensor) {
  auto flat = tensor.flat<float>();
  return std::vector<float>(flat.data(), flat.data() + flat.size());
}

std::vector<int64_t> shape_of(const tensorflow::Tensor& tensor) {
  std::vector<int64_t> shape;
  for (int d = 0; d < tensor.dims(); ++d) shape.push_back(tensor.dim_size(d));
  return shape;
}

float largest_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float largest = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) largest = std::max(largest, std::fabs(a[i] - b[i]));
  return largest;
}

// ---------------------------------------------------------------------------------------
// Test classifier

TestClassifierSpec colour_classifier() {
  TestClassifierSpec spec;
  spec.height = 6;
  spec.width = 4;
  // Dyadic weights and biases, so that every product and sum below is exact in floats.
  spec.outputs = {{{4.0f, -2.0f, -2.0f}, -1.0f}, {{-2.0f, 4.0f, -2.0f}, -1.0f}, {{-2.0f, -2.0f, 4.0f}, 0.5f}};
  return spec;
}

TEST(TestClassifier, ConfidencesFollowTheMeanColourForEachWayOfFeedingIt) {
  struct Case {
    std::string input_node;
    int input_index;
    std::string final_tensor_name;
    std::string feed;
    std::string fetch;
  };
  for (const Case& c : std::vector<Case>{{"Mul", 0, "final_result", "import/Mul:0", "import/final_result:0"},
                                         {"input", 2, "scores", "import/input:2", "import/scores:0"}}) {
    SCOPED_TRACE(c.feed);
    TestClassifierSpec spec = colour_classifier();
    spec.input_node = c.input_node;
    spec.input_output_index = c.input_index;
    spec.final_tensor_name = c.final_tensor_name;
    LoadedGraph graph(make_test_classifier_graph(spec));

    struct Colour {
      std::array<float, 3> mean;
      float stripes;
    };
    for (const Colour& colour : std::vector<Colour>{{{1.0f, -1.0f, -1.0f}, 0.0f},
                                                    {{-1.0f, -1.0f, 1.0f}, 0.0f},
                                                    {{0.5f, 0.25f, -0.5f}, 0.0f},
                                                    {{0.0f, 0.0f, 0.0f}, 0.75f}}) {
      const auto output = graph.run(c.feed, prepared_image(6, 4, colour.mean, colour.stripes), c.fetch);
      ASSERT_EQ(shape_of(output), (std::vector<int64_t>{1, 3}));
      const auto confidences = values_of(output);
      for (int label = 0; label < 3; ++label) {
        const auto& w = spec.outputs[label].colour_weights;
        const float logit =
            colour.mean[0] * w[0] + colour.mean[1] * w[1] + colour.mean[2] * w[2] + spec.outputs[label].bias;
        // TensorFlow's float sigmoid is an approximation good to a few units in the last place.
        EXPECT_NEAR(confidences[label], 1.0f / (1.0f + std::exp(-logit)), 2e-7f) << "label " << label;
      }
    }
  }
}

TEST(TestClassifier, IsFrozenFromPlainOps) {
  TestClassifierSpec spec = colour_classifier();
  spec.input_output_index = 1;
  LoadedGraph graph(make_test_classifier_graph(spec));
  const std::set<std::string> plain = {"Placeholder", "Const", "IdentityN", "Mean", "MatMul", "Add", "Sigmoid"};
  for (const auto& op : graph.ops()) EXPECT_TRUE(plain.count(op)) << op;
}

// ---------------------------------------------------------------------------------------
// Base networks

struct FamilyCase {
  BaseNetworkFamily family;
  int input_size;
  std::string input;
  std::string bottleneck;
  int64_t bottleneck_size;
};

const std::vector<FamilyCase>& families() {
  static const std::vector<FamilyCase> cases = {
      {BaseNetworkFamily::inception_v3, 299, "Mul:0", "pool_3/_reshape:0", 2048},
      {BaseNetworkFamily::mobilenet_v1, 128, "input:0", "MobilenetV1/Predictions/Reshape:0", 1001},
      {BaseNetworkFamily::mobilenet_v1_quantized, 160, "Placeholder:0", "MobilenetV1/Predictions/Reshape:0", 1001},
  };
  return cases;
}

TEST(StandInBaseNetwork, BottleneckCarriesColourAndTexture) {
  for (const FamilyCase& c : families()) {
    SCOPED_TRACE(c.bottleneck + " from " + c.input);
    BaseNetworkSpec spec;
    spec.family = c.family;
    spec.input_size = c.family == BaseNetworkFamily::inception_v3 ? 0 : c.input_size;
    LoadedGraph graph(make_stand_in_base_network(spec));
    const std::string input = "import/" + c.input;
    const std::string bottleneck = "import/" + c.bottleneck;

    const auto red = graph.run(input, prepared_image(c.input_size, c.input_size, {1, -1, -1}), bottleneck);
    const auto blue = graph.run(input, prepared_image(c.input_size, c.input_size, {-1, -1, 1}), bottleneck);
    const auto grey = graph.run(input, prepared_image(c.input_size, c.input_size, {0, 0, 0}), bottleneck);
    const auto striped = graph.run(input, prepared_image(c.input_size, c.input_size, {0, 0, 0}, 0.5f), bottleneck);
    ASSERT_EQ(shape_of(red), (std::vector<int64_t>{1, c.bottleneck_size}));
    for (float v : values_of(red)) ASSERT_TRUE(std::isfinite(v));
    EXPECT_GT(largest_difference(values_of(red), values_of(blue)), 0.1f);
    EXPECT_GT(largest_difference(values_of(grey), values_of(striped)), 0.1f);
  }
}

TEST(StandInBaseNetwork, InceptionKeepsTheJpegChainAboveMul) {
  LoadedGraph graph(make_stand_in_base_network({BaseNetworkFamily::inception_v3}));
  for (const char* node : {"DecodeJpeg/contents", "DecodeJpeg", "ResizeBilinear", "Sub", "Mul"}) {
    EXPECT_TRUE(graph.has_node(std::string("import/") + node)) << node;
  }
}

TEST(StandInBaseNetwork, HoldsNoVariablesAndFakeQuantisesOnlyTheQuantisedFamily) {
  for (const FamilyCase& c : families()) {
    SCOPED_TRACE(c.input);
    BaseNetworkSpec spec;
    spec.family = c.family;
    const auto ops = LoadedGraph(make_stand_in_base_network(spec)).ops();
    for (const char* variable : {"Variable", "VariableV2", "VarHandleOp", "ReadVariableOp", "Assign"}) {
      EXPECT_EQ(ops.count(variable), 0u) << variable;
    }
    EXPECT_EQ(ops.count("FakeQuantWithMinMaxVars") > 0, c.family == BaseNetworkFamily::mobilenet_v1_quantized);
  }
}

TEST(StandInBaseNetwork, SameSeedGivesTheSameBytes) {
  BaseNetworkSpec spec;
  spec.family = BaseNetworkFamily::mobilenet_v1;
  spec.seed = 7;
  const std::string first = make_stand_in_base_network(spec);
  EXPECT_EQ(make_stand_in_base_network(spec), first);
  spec.seed = 8;
  EXPECT_NE(make_stand_in_base_network(spec), first);
}

// The published size of Mobilenet v1 0.25 at 128 pixels is 0.47 million parameters and
// 41 million multiply-adds; the stand-in must have the same layers to cost the same.
TEST(StandInBaseNetwork, FullSizeMobilenetHasTheRealLayers) {
  BaseNetworkSpec spec;
  spec.family = BaseNetworkFamily::mobilenet_v1_quantized;
  spec.width_multiplier = 0.25f;
  spec.input_size = 128;
  spec.full_size = true;
  LoadedGraph graph(make_stand_in_base_network(spec));
  const auto ops = graph.ops();
  EXPECT_EQ(ops.count("DepthwiseConv2dNative"), 13u);
  EXPECT_EQ(ops.count("Conv2D"), 15u);
  EXPECT_NEAR(static_cast<double>(graph.constant_floats()), 0.47e6, 0.02e6);

  const auto red = graph.run("import/Placeholder:0", prepared_image(128, 128, {1, -1, -1}),
                             "import/MobilenetV1/Predictions/Reshape:0");
  const auto blue = graph.run("import/Placeholder:0", prepared_image(128, 128, {-1, -1, 1}),
                              "import/MobilenetV1/Predictions/Reshape:0");
  ASSERT_EQ(shape_of(red), (std::vector<int64_t>{1, 1001}));
  EXPECT_GT(largest_difference(values_of(red), values_of(blue)), 1e-3f);
}

// Too slow for every run (about 6 billion multiply-adds per image); run with
// --gtest_also_run_disabled_tests after changing the Inception layers. The published
// size without the classifier on top is 21.8 million parameters.
TEST(StandInBaseNetwork, DISABLED_FullSizeInceptionHasTheRealLayers) {
  BaseNetworkSpec spec;
  spec.full_size = true;
  LoadedGraph graph(make_stand_in_base_network(spec));
  EXPECT_NEAR(static_cast<double>(graph.constant_floats()), 21.8e6, 0.1e6);
  const auto red = graph.run("import/Mul:0", prepared_image(299, 299, {1, -1, -1}), "import/pool_3/_reshape:0");
  const auto blue = graph.run("import/Mul:0", prepared_image(299, 299, {-1, -1, 1}), "import/pool_3/_reshape:0");
  ASSERT_EQ(shape_of(red), (std::vector<int64_t>{1, 2048}));
  EXPECT_GT(largest_difference(values_of(red), values_of(blue)), 1e-3f);
}

}  // namespace
}  // namespace mlworker::tf
