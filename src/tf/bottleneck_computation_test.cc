#include "tf/bottleneck_computation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "google/protobuf/text_format.h"
#include "support/retrain_test_support.h"
#include "support/scoped_environment.h"
#include "tf/image_ops.h"
#include "tf/model_graph.h"

namespace mlworker::tf {
namespace {

using namespace mlworker::tf::testing;
using mlworker::testing::ScopedEnvironment;
using mlworker::testing::TempDir;

// A base network and the user model a run trains on it, as the two jobs meet them.
struct TrainedPair {
  std::unique_ptr<RetrainSession> session;
  FrozenModel model;
  std::string input_op;  // in the user model
  FrozenModel::Cut cut;
};

TrainedPair train_pair(const TempDir& dir, BaseNetworkFamily family, int input_size, double mean, double std,
                       bool quantize) {
  const BaseNetworkFile base = write_stand_in(dir, family, input_size);
  const FinalLayerSpec layer =
      quantize ? quantized(layer_of(2, base.bottleneck_size)) : layer_of(2, base.bottleneck_size);
  auto session = open_session(base, retrain_preparation(input_size, input_size, 3, mean, std), layer);
  // One step, so that the frozen layer is not its initial values alone.
  Batch batch;
  batch.rows = 1;
  batch.bottlenecks.assign(static_cast<std::size_t>(base.bottleneck_size), 0.5f);
  batch.ground_truths = {1, 0};
  session->train_step(batch);
  FrozenModel model = FrozenModel::load_bytes(session->frozen_graph(), "model_graph.pb");
  const std::string input_op = "import/" + base.resized_input.substr(0, base.resized_input.find(':'));
  std::optional<FrozenModel::Cut> cut = model.cut_between(input_op, base.bottleneck, "import/final_result");
  if (!cut) throw WorkerError("the bottleneck does not cut the user model");
  return TrainedPair{std::move(session), std::move(model), input_op, *cut};
}

// The digest worked out ahead, from the base network as read and while the session is
// built on the graph, is the session's own.
TEST(BottleneckComputation, WorkedOutAheadItIsTheSessionsOwn) {
  for (const auto& [family, size, mean_and_std] : {std::tuple{BaseNetworkFamily::inception_v3, 24, 128.0},
                                                   std::tuple{BaseNetworkFamily::mobilenet_v1, 32, 127.5}}) {
    TempDir dir;
    const BaseNetworkFile base = write_stand_in(dir, family, size);
    auto graph = TrainingGraph::import_base_network(base.path);
    const GraphTensor resized = graph->tensor(base.resized_input);
    const GraphTensor bottleneck = graph->tensor(base.bottleneck);
    const ImagePreparation input = retrain_preparation(size, size, 3, mean_and_std, mean_and_std);
    auto ahead = RetrainSession::bottleneck_computation_ahead(*graph, resized, bottleneck, input);
    const RetrainSession session(std::move(graph), resized, bottleneck, input, layer_of(2, base.bottleneck_size));
    const std::optional<Sha256Digest> own = session.bottleneck_computation();
    ASSERT_TRUE(own);
    EXPECT_EQ(ahead.get(), own);
  }
}

// The retrain's bottleneck and the labelling job's agree bit for bit where the digests
// say so; and the layer fed a kept bottleneck gives what the whole graph gives.
TEST(BottleneckComputation, AUserModelSharesItsBaseNetworksDigestExactlyWhenTheReciprocalIsExact) {
  struct Case {
    const char* name;
    BaseNetworkFamily family;
    int size;
    float mean_and_std;
    bool quantize;
    bool shared;
  };
  const Case cases[] = {
      {"inception", BaseNetworkFamily::inception_v3, 24, 128.0f, false, true},
      {"inception, quantised layer", BaseNetworkFamily::inception_v3, 24, 128.0f, true, true},
      {"mobilenet", BaseNetworkFamily::mobilenet_v1, 32, 127.5f, false, false},
      {"quantised mobilenet", BaseNetworkFamily::mobilenet_v1_quantized, 32, 127.5f, true, false},
  };
  Image textured{37, 29, 3, {}};
  for (int i = 0; i < 37 * 29 * 3; ++i) textured.pixels.push_back(static_cast<std::uint8_t>((i * 7919) % 251));
  const std::string jpegs[] = {uniform_jpeg(20, 30, 200, 40, 40), uniform_jpeg(33, 31, 10, 90, 250),
                               encode_jpeg(textured)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TrainedPair pair = train_pair(dir, c.family, c.size, c.mean_and_std, c.mean_and_std, c.quantize);
    const std::optional<Sha256Digest> retrain = pair.session->bottleneck_computation();
    const std::optional<Sha256Digest> labelling = pair.model.cut_computation(
        pair.cut, pair.input_op, 0, labelling_preparation(c.size, c.size, c.mean_and_std, c.mean_and_std));
    ASSERT_TRUE(retrain && labelling);
    EXPECT_EQ(*retrain == *labelling, c.shared);

    ImagePreparer preparation(labelling_preparation(c.size, c.size, c.mean_and_std, c.mean_and_std));
    for (const std::string& jpeg : jpegs) {
      const auto [output, bottleneck] =
          pair.model.run_through(preparation.prepare(jpeg), pair.input_op, 0, pair.cut, "import/final_result");
      if (c.shared) {
        EXPECT_EQ(pair.session->bottleneck_of_jpeg(jpeg), bottleneck);
      }
      EXPECT_EQ(pair.model.run_from(pair.cut, bottleneck, "import/final_result"), output);
      EXPECT_EQ(pair.model.run(preparation.prepare(jpeg), pair.input_op, 0, "import/final_result"), output);
    }
  }
}

TEST(BottleneckComputation, ChangesWithEverythingThatDecidesTheValues) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 24);
  const tfproto::GraphDef graph = parse_graph(read_file_bytes(base.path));
  const ImagePreparation preparation = retrain_preparation(24, 24, 3, 128, 128);
  const auto digest = [&](const tfproto::GraphDef& g, const ImagePreparation& p) {
    return bottleneck_computation(GraphMessage::parse(g.SerializeAsString(), "test.pb"), "Mul:0", "pool_3/_reshape:0",
                                  p)
        .value();
  };
  const Sha256Digest plain = digest(graph, preparation);

  // The same graph under a prefix, with its defaults filled in by an import.
  FrozenModel imported = FrozenModel::load(base.path);
  const FrozenModel::Cut cut{"import/pool_3/_reshape:0", {1, 2048}, 2048};
  EXPECT_EQ(imported.cut_computation(cut, "import/Mul", 0, labelling_preparation(24, 24, 128, 128)), plain);

  // One weight changed.
  tfproto::GraphDef changed = graph;
  for (tfproto::NodeDef& node : *changed.mutable_node()) {
    if (node.op() != "Const" || node.attr().at("dtype").type() != tfproto::DT_FLOAT) continue;
    std::string& content = *(*node.mutable_attr())["value"].mutable_tensor()->mutable_tensor_content();
    if (content.size() < 2 * sizeof(float)) continue;
    float second = 0;
    std::memcpy(&second, content.data() + sizeof(float), sizeof second);
    second += 1.0f;
    std::memcpy(content.data() + sizeof(float), &second, sizeof second);
    break;
  }
  EXPECT_NE(digest(changed, preparation), plain);

  ImagePreparation other = preparation;
  other.width = 25;
  EXPECT_NE(digest(graph, other), plain);
  other = preparation;
  other.height = 25;
  EXPECT_NE(digest(graph, other), plain);
  other = preparation;
  other.mean = Number::of_real(127);
  EXPECT_NE(digest(graph, other), plain);
  other = preparation;
  other.std = Number::of_real(64);
  EXPECT_NE(digest(graph, other), plain);
  EXPECT_NE(bottleneck_computation(GraphMessage::parse(graph.SerializeAsString(), "test.pb"), "Mul:0", "pool_3:0",
                                   preparation),
            plain);

  // A kernel setting of the environment, changed from whatever this process started with;
  // the library's log level is not one.
  const auto set_otherwise = [](const char* name) {
    const char* started_with = std::getenv(name);
    return ScopedEnvironment(name, started_with && std::string(started_with) == "0" ? "1" : "0");
  };
  {
    const ScopedEnvironment log_level = set_otherwise("TF_CPP_MIN_LOG_LEVEL");
    EXPECT_EQ(digest(graph, preparation), plain);
  }
  {
    const ScopedEnvironment other_kernels = set_otherwise("TF_ENABLE_ONEDNN_OPTS");
    EXPECT_NE(digest(graph, preparation), plain);
  }
  EXPECT_EQ(digest(graph, preparation), plain);
  EXPECT_THAT(kernel_environment(), ::testing::HasSubstr("tensorflow 2."));
}

// A 4-value input, two branches joined, and a reshape to a shape only known at run time.
std::string branching_graph() {
  Graph graph;
  const auto node = [&](const char* type, const char* name, std::vector<TF_Output> inputs) {
    OperationBuilder builder(graph, type, name);
    for (const TF_Output input : inputs) builder.input(input);
    return builder.finish_output();
  };
  const TF_Output input = OperationBuilder(graph, "Placeholder", "in")
                              .type_attr("dtype", TF_FLOAT)
                              .shape_attr("shape", {1, 4})
                              .finish_output();
  const TF_Output sum = node("Add", "sum", {node("Relu", "a", {input}), node("Neg", "b", {input})});
  node("Sigmoid", "out", {sum});
  node("Shape", "shape", {input});
  const TF_Output dims = OperationBuilder(graph, "Placeholder", "dims").type_attr("dtype", TF_INT32).finish_output();
  node("Sigmoid", "out2", {node("Reshape", "reshaped", {sum, dims})});
  const TF_Output noise = OperationBuilder(graph, "RandomUniform", "noise")
                              .input(add_constant(graph, "Const", Tensor::of_ints({2}, {1, 4})))
                              .type_attr("dtype", TF_FLOAT)
                              .finish_output();
  node("Sigmoid", "out3", {node("Add", "noisy", {sum, noise})});
  return graph.graph_def();
}

TEST(FrozenModelCut, IsAFloatTensorOfKnownShapeOnEveryPathFromTheInput) {
  FrozenModel model = FrozenModel::load_bytes(branching_graph(), "branching.pb");
  const struct {
    const char* tensor;
    const char* output;
    bool cut;
  } cases[] = {
      {"sum:0", "out", true},  {"sum", "out", true},          {"in:0", "out", true},       {"a:0", "out", false},
      {"b:0", "out", false},   {"sum:1", "out", false},       {"nothing:0", "out", false}, {"shape:0", "out", false},
      {"sum:x", "out", false}, {"reshaped:0", "out2", false}, {"sum:0", "out2", true},     {"noisy:0", "out3", true},
  };
  for (const auto& c : cases) {
    const std::optional<FrozenModel::Cut> cut =
        model.cut_between("import/in", c.tensor, std::string("import/") + c.output);
    EXPECT_EQ(cut.has_value(), c.cut) << c.tensor << " before " << c.output;
    if (cut && std::string(c.tensor) == "sum") {
      EXPECT_EQ(cut->tensor, "import/sum:0");
      EXPECT_EQ(cut->shape, (std::vector<std::int64_t>{1, 4}));
      EXPECT_EQ(cut->value_count, 4u);
    }
  }
  const FloatTensor input{{1, 4}, {-2.0f, -0.5f, 0.25f, 3.0f}};
  const FrozenModel::Cut sum = *model.cut_between("import/in", "sum:0", "import/out");
  const auto [output, values] = model.run_through(input, "import/in", 0, sum, "import/out");
  EXPECT_EQ(model.run_from(sum, values, "import/out"), output);
  EXPECT_EQ(model.run(input, "import/in", 0, "import/out"), output);

  // A value that a random draw decides has no digest to be kept under.
  const FrozenModel::Cut noisy = *model.cut_between("import/in", "noisy:0", "import/out3");
  EXPECT_FALSE(model.cut_computation(noisy, "import/in", 0, labelling_preparation(2, 2, 0, 1)));
  EXPECT_TRUE(model.cut_computation(sum, "import/in", 0, labelling_preparation(2, 2, 0, 1)));
}

// A model whose bottleneck is computed by the library's functions: "in" (1x4 floats), a
// call "scaled" of it, "bottleneck" its reshape to 1x4, "out" a sigmoid of that.
std::string function_model(const std::string& call, const std::string& functions) {
  return R"(
    node { name: 'in' op: 'Placeholder' attr { key: 'dtype' value { type: DT_FLOAT } }
           attr { key: 'shape' value { shape { dim { size: 1 } dim { size: 4 } } } } }
    node { name: 'shape' op: 'Const' attr { key: 'dtype' value { type: DT_INT32 } }
           attr { key: 'value' value { tensor { dtype: DT_INT32 tensor_shape { dim { size: 2 } }
                                                int_val: 1 int_val: 4 } } } }
    node { name: 'bottleneck' op: 'Reshape' input: 'scaled' input: 'shape'
           attr { key: 'T' value { type: DT_FLOAT } } attr { key: 'Tshape' value { type: DT_INT32 } } }
    node { name: 'out' op: 'Sigmoid' input: 'bottleneck' attr { key: 'T' value { type: DT_FLOAT } } }
    )" + call +
         " library { " + functions + " }";
}

// The call "scaled" of function `name`, by PartitionedCall or by a node of its name.
std::string partitioned_call(const std::string& name) {
  return "node { name: 'scaled' op: 'PartitionedCall' input: 'in' attr { key: 'Tin' value { list { type: DT_FLOAT } } }"
         " attr { key: 'Tout' value { list { type: DT_FLOAT } } } attr { key: 'f' value { func { name: '" +
         name + "' } } } }";
}
std::string direct_call(const std::string& name) { return "node { name: 'scaled' op: '" + name + "' input: 'in' }"; }

// A function of one float `x` to `y`, whose body computes `y` from `x` with `body`, which
// ends in node 'y' of output 'z'.
std::string float_function(const std::string& name, const std::string& body) {
  return "function { signature { name: '" + name +
         "' input_arg { name: 'x' type: DT_FLOAT } output_arg { name: 'y' type: DT_FLOAT } } " + body +
         " ret { key: 'y' value: 'y:z:0' } } ";
}
// x times `factor`.
std::string scale(const std::string& name, const std::string& factor) {
  return float_function(name,
                        "node_def { name: 'factor' op: 'Const' attr { key: 'dtype' value { type: DT_FLOAT } }"
                        " attr { key: 'value' value { tensor { dtype: DT_FLOAT tensor_shape {} float_val: " +
                            factor +
                            " } } } } node_def { name: 'y' op: 'Mul' input: 'x' input: 'factor:output:0'"
                            " attr { key: 'T' value { type: DT_FLOAT } } }");
}
// `inner` of x, by a node named after it.
std::string calling(const std::string& name, const std::string& inner) {
  return float_function(name, "node_def { name: 'y' op: '" + inner + "' input: 'x' }");
}
std::string relu(const std::string& name) {
  return float_function(name,
                        "node_def { name: 'y' op: 'Relu' input: 'x' attr { key: 'T' value { type: DT_FLOAT } } }");
}

// Two models that differ in a function their bottleneck runs (Scale's x2 or x3, through
// each kind of call, nested, or as a gradient) never share a digest; the library's order
// and a function nothing calls do not matter; a random draw in a function leaves no digest.
TEST(BottleneckComputation, TakesInEveryFunctionTheBottleneckRuns) {
  const auto digest = [](const std::string& text) {
    tfproto::GraphDef graph;
    if (!google::protobuf::TextFormat::ParseFromString(text, &graph)) throw WorkerError("bad test graph");
    return bottleneck_computation(GraphMessage::parse(graph.SerializeAsString(), "test.pb"), "in:0", "bottleneck:0",
                                  labelling_preparation(2, 2, 0, 1));
  };
  const std::string gradient_call =
      "node { name: 'scaled' op: 'SymbolicGradient' input: 'in' input: 'in' attr { key: 'Tin' value { list { type: "
      "DT_FLOAT type: DT_FLOAT } } } attr { key: 'Tout' value { list { type: DT_FLOAT } } } attr { key: 'f' value { "
      "func { name: 'Relu1' } } } }";
  const std::string gradient_of_relu = "gradient { function_name: 'Relu1' gradient_func: 'Scale' }";
  const struct {
    const char* what;
    std::string twice;
    std::string thrice;
  } differing[] = {
      {"a PartitionedCall", function_model(partitioned_call("Scale"), scale("Scale", "2")),
       function_model(partitioned_call("Scale"), scale("Scale", "3"))},
      {"a direct call", function_model(direct_call("Scale"), scale("Scale", "2")),
       function_model(direct_call("Scale"), scale("Scale", "3"))},
      {"a call nested in a called function",
       function_model(partitioned_call("Outer"), calling("Outer", "Scale") + scale("Scale", "2")),
       function_model(partitioned_call("Outer"), calling("Outer", "Scale") + scale("Scale", "3"))},
      {"a gradient", function_model(gradient_call, relu("Relu1") + scale("Scale", "2") + gradient_of_relu),
       function_model(gradient_call, relu("Relu1") + scale("Scale", "3") + gradient_of_relu)},
  };
  for (const auto& d : differing) {
    SCOPED_TRACE(d.what);
    const std::optional<Sha256Digest> twice = digest(d.twice);
    ASSERT_TRUE(twice);
    EXPECT_NE(digest(d.thrice), twice);
  }

  const std::optional<Sha256Digest> nested =
      digest(function_model(partitioned_call("Outer"), calling("Outer", "Scale") + scale("Scale", "2")));
  EXPECT_EQ(digest(function_model(partitioned_call("Outer"),
                                  relu("Unused") + scale("Scale", "2") + calling("Outer", "Scale"))),
            nested);
  EXPECT_EQ(digest(function_model(partitioned_call("Scale"), scale("Scale", "2"))),
            digest(function_model(partitioned_call("Scale"), scale("Scale", "2") + scale("Unused", "3"))));

  const std::string random_factor = float_function(
      "Noisy",
      "node_def { name: 'shape' op: 'Const' attr { key: 'dtype' value { type: DT_INT32 } } attr { key: 'value' value { "
      "tensor { dtype: DT_INT32 tensor_shape { dim { size: 0 } } } } } } node_def { name: 'factor' op: "
      "'RandomUniform' input: 'shape:output:0' attr { key: 'T' value { type: DT_INT32 } } attr { key: 'dtype' value "
      "{ type: DT_FLOAT } } } node_def { name: 'y' op: 'Mul' input: 'x' input: 'factor:output:0' attr { key: 'T' "
      "value { type: DT_FLOAT } } }");
  EXPECT_FALSE(digest(function_model(partitioned_call("Outer"), calling("Outer", "Noisy") + random_factor)));
}

// The labelling job's view of the same two models: each loads and runs, the function
// decides the bottleneck, and the cuts' digests differ.
TEST(BottleneckComputation, AModelsKeptBottlenecksAreNotAnotherFunctionsValues) {
  const FloatTensor input{{1, 4}, {1, 2, 3, 4}};
  for (const auto call : {partitioned_call, direct_call}) {
    std::vector<std::optional<Sha256Digest>> digests;
    for (const char* factor : {"2", "3"}) {
      SCOPED_TRACE(call("Scale") + " times " + factor);
      const std::string text = function_model(call("Scale"), scale("Scale", factor));
      tfproto::GraphDef graph;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &graph));
      FrozenModel model = FrozenModel::load_bytes(graph.SerializeAsString(), "model_graph.pb");
      const std::optional<FrozenModel::Cut> cut = model.cut_between("import/in", "bottleneck:0", "import/out");
      ASSERT_TRUE(cut);
      const float f = std::stof(factor);
      EXPECT_EQ(model.run_through(input, "import/in", 0, *cut, "import/out").second,
                (std::vector<float>{f, 2 * f, 3 * f, 4 * f}));
      digests.push_back(model.cut_computation(*cut, "import/in", 0, labelling_preparation(2, 2, 0, 1)));
      ASSERT_TRUE(digests.back());
    }
    EXPECT_NE(digests[0], digests[1]);
  }
}

}  // namespace
}  // namespace mlworker::tf
