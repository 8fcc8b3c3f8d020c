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

// What graph_def() writes of the nodes `output` reads, through data and control inputs
// and theirs in turn: found by name in the whole graph's bytes, in their order.
tfproto::GraphDef needed_part_of_graph_def(const Graph& graph, const std::string& output) {
  // The walk works on the serialized graph alone, so its result depends on names and input
  // strings, not on the library's operation handles.
  const tfproto::GraphDef whole = parse_graph(graph.graph_def());
  // Returns references into whole, which therefore has to stay unchanged until the part is copied
  // out.
  const auto by_name = [&](const std::string& name) -> const tfproto::NodeDef& { return node_named(whole, name); };
  // Also the record of visited nodes: a name enters it when it is queued, so a node read by
  // several others is expanded once and a cycle ends.
  std::set<std::string> needed = {output};
  std::vector<std::string> pending = {output};
  while (!pending.empty()) {
    const tfproto::NodeDef& node = by_name(pending.back());
    pending.pop_back();
    for (std::string input : node.input()) {
      // "^zeta" becomes "zeta" here, and "unique:1" becomes "unique" on the next line. Without a
      // colon, find gives npos and substr keeps the whole name.
      if (input[0] == '^') input.erase(0, 1);
      input = input.substr(0, input.find(':'));
      if (needed.insert(input).second) pending.push_back(input);
    }
  }
  // Versions and library are taken whole, whether or not a needed node calls a function.
  tfproto::GraphDef part;
  *part.mutable_versions() = whole.versions();
  *part.mutable_library() = whole.library();
  // Going through the whole graph, not the set, gives the graph's order; the set is sorted by
  // name.
  for (const tfproto::NodeDef& node : whole.node()) {
    if (needed.count(node.name())) *part.add_node() = node;
  }
  return part;
}

// message_needed_by() gives node by node what graph_def() writes of them: the same nodes
// in the same order, attributes (the defaults an import added) and inputs.
void expect_needed_as_graph_def_writes_it(const Graph& graph, const std::string& output) {
  const tfproto::GraphDef expected = needed_part_of_graph_def(graph, output);
  const tfproto::GraphDef read = parse_graph(graph.message_needed_by(graph.operation(output)).bytes("the part"));
  expect_same_graph(read, expected, "the whole graph");
}

TEST(NeededGraph, IsWhatTheWholeGraphHoldsOfItsNodes) {
  // An imported network (its nodes with the defaults the import adds), a second output
  // read, control inputs given out of name order, and nodes the output does not need.
  TestClassifierSpec spec;
  spec.height = spec.width = 4;
  spec.outputs.resize(2);
  Graph graph;
  graph.import(make_test_classifier_graph(spec), "import", "Cannot import the classifier", "unreadable");
  const TF_Output scores = graph.output("import/final_result");
  // Unique takes a one-dimensional tensor, so the scores are flattened first: a shape of {-1} lets
  // Reshape work out the single dimension.
  const TF_Output flat = OperationBuilder(graph, "Reshape", "flat")
                             .input(scores)
                             .input(OperationBuilder(graph, "Const", "minus_one")
                                        .type_attr("dtype", TF_INT32)
                                        .tensor_attr("value", Tensor::of_ints({1}, {-1}))
                                        .finish_output())
                             .finish_output();
  // Output 0 holds the distinct values and output 1 the index of each element among them. Reading
  // output 1 below puts an input with an index, "unique:1", into the graph.
  TF_Operation* unique = OperationBuilder(graph, "Unique", "unique").input(flat).finish();
  TF_Operation* zeta = OperationBuilder(graph, "NoOp", "zeta").finish();
  TF_Operation* alpha = OperationBuilder(graph, "NoOp", "alpha").control_input(zeta).finish();
  // Reads a needed node but is read by none, so a walk that followed edges forwards would wrongly
  // take it in.
  OperationBuilder(graph, "Identity", "unused").input(flat).finish();
  OperationBuilder(graph, "Identity", "indices")
      .input(TF_Output{unique, 1})
      .control_input(zeta)
      .control_input(alpha)
      .finish();
  expect_needed_as_graph_def_writes_it(graph, "indices");

  // A graph that holds a function gives its library with the nodes.
  Graph body;
  const TF_Output x = OperationBuilder(body, "Placeholder", "x").type_attr("dtype", TF_FLOAT).finish_output();
  const TF_Output negated = OperationBuilder(body, "Neg", "negated").input(x).finish_output();
  const LibraryStatus status;
  // With -1 and no list of operations, the function takes the whole body graph, with x as its
  // input and negated as its output. The 0 before it means that no hash is appended, so the name
  // stays "negate".
  TF_Function* function = TF_GraphToFunction(body.get(), "negate", 0, -1, nullptr, 1, &x, 1, &negated, nullptr, nullptr,
                                             nullptr, status.get());
  status.check("Cannot make the function");
  TF_GraphCopyFunction(graph.get(), function, nullptr, status.get());
  // The graph has its own copy by now. The handle is released before the status is checked, so
  // that a failing check does not leak it.
  TF_DeleteFunction(function);
  status.check("Cannot add the function");
  // The same node as before: no needed node calls the function, so what changes is the library
  // alone.
  expect_needed_as_graph_def_writes_it(graph, "indices");
  EXPECT_EQ(parse_graph(graph.message_needed_by(graph.operation("indices")).bytes("the part"))
                .library()
                .function(0)
                .signature()
                .name(),
            "negate");
  // The control inputs were given as zeta, then alpha, and are written after the data input in
  // name order: unique:1, ^alpha, ^zeta. This shows that the comparisons above do cover a
  // reordering.
  EXPECT_EQ(node_named(parse_graph(graph.graph_def()), "indices").input(2), "^zeta");
}

TEST(NeededGraph, OfATrainingGraphIsWhatItsWholeGraphHoldsOfIt) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 3, 1);
  // In a quantised layer the range updates lie on the data path, so the part the output needs
  // contains variables and assignments as well.
  const auto quantised = open_session(flat, retrain_preparation(1, 3, 1, 0, 1), quantized(layer_of(2, 3, 0.5)));
  const BaseNetworkFile inception = write_stand_in(dir, BaseNetworkFamily::inception_v3, 16);
  const auto decoding = open_session(inception, retrain_preparation(16, 16, 3, 128, 128), layer_of(2, 2048));
  // Plain pointers for the loop; the two unique_ptrs above keep the sessions alive.
  for (RetrainSession* session : {quantised.get(), decoding.get()}) {
    const auto& state = RetrainSessionAccess::state(*session);
    SCOPED_TRACE(TF_OperationName(state.output.oper));
    expect_needed_as_graph_def_writes_it(state.graph(), state.output_node);
  }
}

TEST(FrozenGraph, IsTheBaseNetworkAndTheLayerAndRunsAsTheSessionDoes) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::mobilenet_v1, 24);
  auto session = open_session(base, retrain_preparation(24, 24, 3, 127.5, 127.5),
                              layer_of(2, base.bottleneck_size, 0.5, "labels"));
  // Train a little, so that the frozen values are not the initial ones.
  const std::vector<float> red = session->bottleneck_of_jpeg(uniform_jpeg(24, 24, 250, 10, 10));
  const std::vector<float> blue = session->bottleneck_of_jpeg(uniform_jpeg(24, 24, 10, 10, 250));
  // Two rows, red first. The ground truth is row by row too: {1, 0} gives red the first label and
  // {0, 1} gives blue the second.
  Batch batch{2, feed_values(red), {1, 0, 0, 1}};
  batch.bottlenecks.insert(batch.bottlenecks.end(), blue.begin(), blue.end());
  for (int step = 0; step < 3; ++step) session->train_step(batch);

  const std::string bytes = session->frozen_graph();
  const tfproto::GraphDef frozen = parse_graph(bytes);
  std::set<std::string> ops;
  for (const auto& node : frozen.node()) ops.insert(node.op());
  // Variables have turned into constants, and the other operations listed belong to parts the
  // output does not read.
  for (const char* gone : {"VariableV2", "Assign", "ApplyGradientDescent", "ScalarSummary", "HistogramSummary",
                           "MergeSummary", "DecodeJpeg", "ResizeBilinear", "Round", "Softmax", "NoOp"}) {
    EXPECT_EQ(ops.count(gone), 0u) << gone;
  }
  const auto names = ops_by_name(frozen);
  // Only the loss side reads the ground truth. The scope is input_1 because the network's input
  // node already has the name input.
  EXPECT_EQ(names.count("input_1/GroundTruthInput"), 0u);
  EXPECT_EQ(names.at("input"), "Placeholder");
  // Stays between the network and the layer: when it is not fed, its default, the network's
  // bottleneck, passes through.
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
  // Both runs below start from these same values, so that JPEG decoding and resizing cannot make
  // them differ.
  const std::vector<float> image = decoded[0].float_values("the image");
  std::vector<std::pair<std::string, Tensor>> prepared_image;
  prepared_image.emplace_back(tensor_name(state.resized_input), Tensor::of_floats(decoded[0].shape(), image));
  const std::vector<float> expected =
      RetrainSessionAccess::run(*session, std::move(prepared_image), {tensor_name(state.output)})[0].float_values(
          "the output");
  ASSERT_EQ(expected.size(), 2u);

  write_file_atomically(dir / "model_graph.pb", bytes);
  // The names in the run below carry the prefix import/, under which the loaded model has the
  // graph's nodes.
  FrozenModel model = FrozenModel::load(dir / "model_graph.pb");
  FloatTensor prepared{{1, 24, 24, 3}, image};
  // Compared exactly, without a tolerance.
  EXPECT_EQ(model.run(prepared, "import/input", 0, "import/labels"), expected);
}

TEST(FrozenGraph, OfAQuantisedLayerQuantisesWithTheLastRangesAsConstants) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 3, 1);
  auto session = open_session(flat, retrain_preparation(1, 3, 1, 0, 1), quantized(layer_of(2, 3, 0.5)));
  // Three rows of three bottleneck values, then three rows of two labels; the last row has both
  // labels set, which a sigmoid output allows.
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
    // Cuts the node's own name:
    // final_training_ops/weights/MovingAvgQuantize/FakeQuantWithMinMaxVars gives
    // final_training_ops/weights/MovingAvgQuantize, the scope that also holds min and max.
    const std::string scope = node.name().substr(0, node.name().rfind('/'));
    // In the training graph inputs 1 and 2 are the outputs of the two Assigns. The freeze follows
    // each to the variable it writes, which is a constant of the same name here.
    ASSERT_THAT(node.input(), ElementsAre(::testing::_, scope + "/min", scope + "/max"));
    for (const char* end : {"min", "max"}) {
      // Fetches the variable itself, which runs no update, so the session still has the range that
      // was frozen.
      const float value =
          RetrainSessionAccess::run(*session, {}, {scope + "/" + end + ":0"})[0].float_values("a range").at(0);
      EXPECT_THAT(constant_values(frozen, scope + "/" + end), ElementsAre(value));
      // The comparison goes through std::string because two character pointers would be compared
      // by address.
      ranges.emplace_back(scope + (end == std::string("min") ? "/AssignMinEma" : "/AssignMaxEma") + "/Assign:0",
                          Tensor::of_floats({}, {value}));
    }
  }
  // Weights, biases and logits. Without this count the loop could pass having found no
  // quantisation at all.
  EXPECT_EQ(fake_quants, 3);

  // Alone, it gives what the session gives when the ranges stay as they are.
  const std::vector<float> bottlenecks(batch.bottlenecks.begin(), batch.bottlenecks.end());
  NamedFeeds alone_feeds;
  alone_feeds.emplace_back("input/BottleneckInputPlaceholder:0", Tensor::of_floats({3, 3}, bottlenecks));
  const std::vector<float> alone = values_of(run_alone(frozen_bytes, std::move(alone_feeds), {"final_result:0"})[0]);
  // With the bottleneck and all six range ends fed, the session quantises on the frozen ranges.
  // Without the range feeds this run would first take its own batch into the averages and could
  // give other values.
  ranges.emplace_back("input/BottleneckInputPlaceholder:0", Tensor::of_floats({3, 3}, bottlenecks));
  const std::vector<Tensor> out = RetrainSessionAccess::run(*session, std::move(ranges), {"final_result:0"});
  // Three rows of two labels; this also keeps two empty results from counting as equal.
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
