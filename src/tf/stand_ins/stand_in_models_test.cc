#include "tf/stand_ins/stand_in_models.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

#include "common/sha256.h"
#include "support/imported_graph.h"

namespace mlworker::tf {
namespace {

using testing::ImportedGraph;

// Loads a serialized GraphDef the way the worker's jobs see it (imported under
// "import") into a session, and runs it on one image.
class LoadedGraph {
 public:
  explicit LoadedGraph(const std::string& bytes) : imported_(bytes, "import") {}

  bool has_node(const std::string& name) const { return imported_.graph().find(name) != nullptr; }

  std::multiset<std::string> ops() const {
    std::multiset<std::string> ops;
    for (const auto& [name, op] : imported_.ops_by_name()) ops.insert(op);
    return ops;
  }

  // Number of float values held in constants: the network's parameters.
  int64_t constant_floats() const {
    int64_t count = 0;
    for (TF_Operation* operation : imported_.graph().operations()) {
      if (std::string(TF_OperationOpType(operation)) != "Const") continue;
      const Tensor value = ImportedGraph::constant(operation);
      if (value.type() == TF_FLOAT) count += static_cast<int64_t>(value.element_count());
    }
    return count;
  }

  // Feeds an image of per-pixel values (already prepared) and fetches `output`.
  Tensor run(const std::string& input, Tensor image, const std::string& output) {
    std::vector<std::pair<std::string, Tensor>> feeds;
    feeds.emplace_back(input, std::move(image));
    Tensor result;
    imported_.run(output, std::move(feeds), result).check("Cannot run " + output);
    return result;
  }

 private:
  ImportedGraph imported_;
};

// A [1, height, width, 3] image of prepared values: `colour` everywhere, or, with
// `stripes`, pairs of columns of colour - stripes and colour + stripes in turn.
Tensor prepared_image(int height, int width, std::array<float, 3> colour, float stripes = 0) {
  std::vector<float> pixels;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) pixels.push_back(colour[c] + ((x / 2) % 2 ? stripes : -stripes));
  return Tensor::of_floats({1, height, width, 3}, pixels);
}

std::vector<float> values_of(const Tensor& tensor) { return tensor.float_values("the output"); }

std::vector<int64_t> shape_of(const Tensor& tensor) { return tensor.shape(); }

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

// The files a test, a benchmark or the demo is given are the ones they always were: the
// digests of the bytes the generators wrote when the stand-ins were first made, with the
// library's C++ graph builder (TensorFlow 2.22).
TEST(StandInBaseNetwork, GeneratesTheBytesItAlwaysGenerated) {
  const auto digest_of = [](const std::string& bytes) {
    Sha256 digest;
    digest.add(bytes);
    return hex_of(digest.digest());
  };
  TestClassifierSpec classifier;
  classifier.outputs = {{{1, 0, 0}, 0.5f}, {{0, 1, -1}, -0.25f}};
  classifier.input_node = "input";
  classifier.input_output_index = 2;
  classifier.height = 8;
  classifier.width = 6;
  classifier.final_tensor_name = "labels";
  EXPECT_EQ(digest_of(make_test_classifier_graph(classifier)),
            "bcfd0b7b594f33bf6e599fa3176d1ffe2a0d1af8d08105746aaf0dbb3e2d75ba");
  struct Case {
    BaseNetworkSpec spec;
    std::string digest;
  };
  for (const Case& c : {Case{{BaseNetworkFamily::inception_v3, 1.0f, 16, false, 1},
                             "19e5eae40d0a8a53f41407178dc271223b24c2ba7c83cfd77440f8405617fc80"},
                        Case{{BaseNetworkFamily::mobilenet_v1, 0.5f, 24, false, 1},
                             "2c4982c3e1f37a2d0c73fc01abc10a6aa350ecbb634e75d59a91308fcf312546"},
                        Case{{BaseNetworkFamily::mobilenet_v1_quantized, 1.0f, 24, false, 3},
                             "33d4acdf33d45e982a17ac3a68295b3f00967f26273a1feb6c150fd84e7e5e7f"},
                        Case{{BaseNetworkFamily::mobilenet_v1_quantized, 0.25f, 32, true, 2},
                             "f1b59837476b7f95bbe73ac21e39cdd12b8ad4da5fa8fe89a177a6354a2c01ed"}}) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(digest_of(make_stand_in_base_network(c.spec)), c.digest);
  }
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
