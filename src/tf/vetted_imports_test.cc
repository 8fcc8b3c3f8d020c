// The two imports of a graph from outside, a user's model and a base network, refuse
// what the vetting refuses (graph_vetting_test.cc), and the harm a refused graph does
// when it runs all the same is real: a file written, a run that waits or loops for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "support/failure_text.h"
#include "support/imported_graph.h"
#include "support/retrain_test_support.h"
#include "tf/graph_message.h"
#include "tf/graph_vetting.h"
#include "tf/library_graph.h"
#include "tf/library_tensor.h"
#include "tf/model_graph.h"
#include "tf/operation_builder.h"
#include "tf/session_run.h"
#include "tf/stand_ins/hostile_graphs.h"
#include "tf/training_graph.h"

namespace mlworker::tf {
namespace {

using namespace mlworker::tf::testing;
using mlworker::testing::TempDir;

constexpr char kOutside[] = "which reaches outside tensors";
constexpr char kWaits[] = "which can wait on something outside the run";
constexpr char kRepeats[] = "which can repeat for ever";

// The refusal's text, or nothing when the graph in `bytes` passes.
std::optional<std::string> refusal_of_bytes(const std::string& bytes) {
  const std::string failure =
      mlworker::testing::failure_of([&] { vet_graph(GraphMessage::parse(bytes, "test.pb"), "test.pb"); });
  if (failure.empty()) return std::nullopt;
  return failure;
}

// A graph as it stands, unvetted, run with its image input fed.
struct UnvettedRun {
  explicit UnvettedRun(const std::string& bytes) : imported(bytes) {}

  LibraryStatus run(const std::string& fetch, std::chrono::milliseconds limit) {
    std::vector<std::pair<std::string, Tensor>> feeds;
    feeds.emplace_back("Mul:0", Tensor::of_floats({1, 4, 4, 3}, std::vector<float>(48, 0.0f)));
    Tensor output;
    return imported.run(fetch, std::move(feeds), output, limit, "the model");
  }

  ImportedGraph imported;
};

// The model a retrain exports: the base network frozen with the trained layer, which
// the quantised network's is fake-quantised.
TEST(VettedImports, AcceptEveryExportedModel) {
  struct Exported {
    BaseNetworkFamily family;
    std::string input;
    std::string bottleneck;
    int bottleneck_size;
    bool quantize_layer;
  };
  TempDir dir;
  const std::string mobilenet_bottleneck = "MobilenetV1/Predictions/Reshape:0";
  for (const Exported& e : std::vector<Exported>{
           {BaseNetworkFamily::inception_v3, "Mul:0", "pool_3/_reshape:0", 2048, false},
           {BaseNetworkFamily::mobilenet_v1, "input:0", mobilenet_bottleneck, 1001, false},
           {BaseNetworkFamily::mobilenet_v1_quantized, "Placeholder:0", mobilenet_bottleneck, 1001, false},
           {BaseNetworkFamily::mobilenet_v1_quantized, "Placeholder:0", mobilenet_bottleneck, 1001, true}}) {
    SCOPED_TRACE(e.input + (e.quantize_layer ? ", quantised layer" : ""));
    const std::string path = dir / "base.pb";
    write_file_atomically(path, make_stand_in_base_network({e.family, 0.25f, 16}));
    auto graph = TrainingGraph::import_base_network(path);
    const GraphTensor input = graph->tensor(e.input);
    const GraphTensor bottleneck = graph->tensor(e.bottleneck);
    FinalLayerSpec layer = layer_of(2, e.bottleneck_size);
    layer.quantize_layer = e.quantize_layer;
    RetrainSession session(std::move(graph), input, bottleneck, retrain_preparation(16, 16, 3, 127.5, 127.5), layer);
    EXPECT_EQ(refusal_of_bytes(session.frozen_graph()), std::nullopt);
  }
}

// A classifier of 4x4 images into two labels, for hostile nodes to be hooked into.
std::string small_classifier() {
  TestClassifierSpec classifier;
  classifier.height = classifier.width = 4;
  classifier.outputs.resize(2);
  return make_test_classifier_graph(classifier);
}

// Both ways a graph file enters the worker: a user's model and a base network.
void expect_refused_by_both_imports(const std::string& path, const std::string& refusal) {
  EXPECT_EQ(mlworker::testing::failure_of([&] { FrozenModel::load(path); }), refusal)
      << "a user model loaded from " << path;
  EXPECT_EQ(mlworker::testing::failure_of([&] { TrainingGraph::import_base_network(path); }), refusal)
      << "a base network imported from " << path;
}

TEST(VettedImports, GuardsBothImportsAndTheWriteItPreventsIsReal) {
  TempDir dir;
  const std::string target = dir / "escaped";
  const std::string hostile = with_file_writer(small_classifier(), "final_result", target, "gotcha");
  const std::string path = dir / "model_graph.pb";
  write_file_atomically(path, hostile);
  const std::string expected =
      "The graph in " + path + " holds node 'escape/write' of operation 'WriteFile', " + kOutside;

  expect_refused_by_both_imports(path, expected);
  EXPECT_FALSE(std::filesystem::exists(target));

  // Run as it is, the graph writes the file when its output is fetched.
  UnvettedRun(hostile).run("final_result:0", std::chrono::minutes(1)).check("run");
  EXPECT_EQ(read_file_bytes(target), "gotcha");
}

// A graph whose output waits for an element of a queue nobody fills: refused by both
// imports, and, run as it is, ended by the run's time limit instead of waiting for ever.
TEST(VettedImports, RefusesAGraphThatWaitsAndTheRunLimitEndsItsRun) {
  TempDir dir;
  const std::string waiting = with_unfilled_queue(small_classifier(), "final_result");
  const std::string path = dir / "model_graph.pb";
  write_file_atomically(path, waiting);
  const std::string expected =
      "The graph in " + path + " holds node 'stall/queue' of operation 'FIFOQueueV2', " + kWaits;
  expect_refused_by_both_imports(path, expected);

  UnvettedRun unvetted(waiting);
  const auto start = std::chrono::steady_clock::now();
  std::string status;
  const std::string e = mlworker::testing::failure_of(
      [&] { status = unvetted.run("final_result:0", std::chrono::milliseconds(1500)).message(); });
  EXPECT_NE(e, "") << "the run ended without reaching the limit: " << status;
  EXPECT_EQ(e, "The run of the model took longer than the limit of 1.5 s");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The session is still of use: what does not wait on the queue runs.
  EXPECT_TRUE(unvetted.run("mean_colour:0", std::chrono::seconds(60)).ok());
}

// A graph whose output waits on a 1.x while_loop that never ends: a loop the library
// runs as one, without end, refused by both imports.
TEST(VettedImports, RefusesAGraphThatLoopsForEver) {
  TempDir dir;
  const std::string looping = with_endless_loop(small_classifier(), "final_result");
  const std::string path = dir / "model_graph.pb";
  write_file_atomically(path, looping);
  expect_refused_by_both_imports(
      path, "The graph in " + path + " holds node 'spin/next' of operation 'NextIteration', " + kRepeats);

  // Run as it is, its output never comes: the library ends the run at its limit.
  UnvettedRun unvetted(looping);
  EXPECT_EQ(mlworker::testing::failure_of([&] { unvetted.run("final_result:0", std::chrono::milliseconds(500)); }),
            "The run of the model took longer than the limit of 0.5 s");
  EXPECT_TRUE(unvetted.run("mean_colour:0", std::chrono::seconds(60)).ok());
}

// A 1.x cond (Switch, a branch on each of its outputs, Merge) has no back-edge: it loads
// as a user model and as a base network, and each branch runs.
TEST(VettedImports, AcceptsAndRunsA1xCond) {
  Graph built;
  const TF_Output in = OperationBuilder(built, "Placeholder", "in")
                           .type_attr("dtype", TF_FLOAT)
                           .shape_attr("shape", {1, 4})
                           .finish_output();
  const TF_Output axes = add_constant(built, "cond/sum/axes", Tensor::of_ints({2}, {0, 1}));
  const TF_Output sum = OperationBuilder(built, "Sum", "cond/sum").input(in).input(axes).finish_output();
  const TF_Output zero = add_constant(built, "cond/zero", Tensor::of_floats({}, {0.0f}));
  const TF_Output positive = OperationBuilder(built, "Greater", "cond/positive").input(sum).input(zero).finish_output();
  TF_Operation* branch = OperationBuilder(built, "Switch", "cond/switch").input(in).input(positive).finish();
  const TF_Output doubled =
      OperationBuilder(built, "Add", "cond/doubled").input({branch, 1}).input({branch, 1}).finish_output();
  const TF_Output negated = OperationBuilder(built, "Neg", "cond/negated").input({branch, 0}).finish_output();
  OperationBuilder(built, "Merge", "out").inputs({negated, doubled}).finish();

  TempDir dir;
  const std::string path = dir / "model_graph.pb";
  write_file_atomically(path, built.graph_def());
  EXPECT_NE(TrainingGraph::import_base_network(path), nullptr);
  FrozenModel model = FrozenModel::load(path);
  EXPECT_EQ(model.run({{1, 4}, {1, 2, 3, -4}}, "import/in", 0, "import/out"), (std::vector<float>{2, 4, 6, -8}));
  EXPECT_EQ(model.run({{1, 4}, {1, 2, 3, -7}}, "import/in", 0, "import/out"), (std::vector<float>{-1, -2, -3, 7}));
}

}  // namespace
}  // namespace mlworker::tf
