#include "tf/graph_vetting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "support/failure_text.h"
#include "support/retrain_test_support.h"
#include "tensorflow/cc/ops/control_flow_ops.h"
#include "tensorflow/cc/ops/math_ops.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_def.pb.h"
#include "tensorflow/core/graph/control_flow.h"
#include "tensorflow/core/platform/protobuf.h"
#include "tensorflow/core/public/session.h"
#include "tf/model_graph.h"
#include "tf/session_run.h"
#include "tf/stand_ins/hostile_graphs.h"
#include "tf/training_graph.h"

namespace mlworker::tf {
namespace {

using namespace mlworker::tf::testing;
using mlworker::testing::TempDir;

tensorflow::GraphDef graph_from_text(const std::string& text) {
  tensorflow::GraphDef graph;
  if (!tensorflow::protobuf::TextFormat::ParseFromString(text, &graph)) throw WorkerError("bad test graph: " + text);
  return graph;
}

// The refusal's text, or nothing when the graph passes.
std::optional<std::string> refusal(const tensorflow::GraphDef& graph) {
  const std::string failure = mlworker::testing::failure_of(
      [&] { vet_graph(GraphMessage::parse(graph.SerializeAsString(), "test.pb"), "test.pb"); });
  if (failure.empty()) return std::nullopt;
  return failure;
}

std::string node(const std::string& name, const std::string& op, const std::string& rest = "") {
  return "node { name: '" + name + "' op: '" + op + "' " + rest + " } ";
}

std::string function_attr(const std::string& attr, const std::string& function, const std::string& rest = "") {
  return "attr { key: '" + attr + "' value { func { name: '" + function + "' " + rest + " } } }";
}

std::string function(const std::string& name, const std::string& body) {
  return "function { signature { name: '" + name + "' } " + body + " } ";
}

// A library of one function `name` whose body is `body`.
std::string library(const std::string& name, const std::string& body, const std::string& rest = "") {
  return "library { " + function(name, body) + rest + " } ";
}

std::string body_node(const std::string& name, const std::string& op, const std::string& rest = "") {
  return "node_def { name: '" + name + "' op: '" + op + "' " + rest + " } ";
}

constexpr char kOutside[] = "which reaches outside tensors";
constexpr char kWaits[] = "which can wait on something outside the run";
constexpr char kRepeats[] = "which can repeat for ever";

TEST(GraphVetting, RefusesANodeOfEachKindThatReachesOutsideTensorsOrCanWaitOutsideTheRun) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      // Files written and read, a dataset, the debugger, a summary writer made and one
      // written, a memory-mapped constant, Python, printing, tensors from elsewhere.
      {"WriteFile ReadFile TFRecordDatasetV2 DebugIdentityV2 CreateSummaryFileWriter WriteScalarSummary "
       "ImmutableConst PyFunc PrintV2 _Recv CollectiveReduceV2",
       kOutside},
      // Queues, barriers, staging areas, accumulators, mutexes and batches across runs:
      // each made, and each waited on.
      {"FIFOQueueV2 PaddingFIFOQueue QueueDequeueV2 QueueDequeueManyV2 QueueEnqueue QueueCloseV2 QueueSizeV2 "
       "QueueIsClosed Barrier BarrierTakeMany BarrierReadySize Stage Unstage StagePeek MapStage MapUnstageNoKey "
       "MapPeek OrderedMapUnstage OrderedMapSize ConditionalAccumulator SparseConditionalAccumulator "
       "AccumulatorTakeGradient ResourceAccumulatorTakeGradient MutexV2 MutexLock Batch BatchFunction Unbatch "
       "UnbatchGrad",
       kWaits},
      // The 1.x loop's back-edge and the functional loops.
      {"NextIteration RefNextIteration While StatelessWhile _While XlaWhile For", kRepeats},
  };
  for (const auto& [ops, reason] : kinds) {
    std::istringstream refused(ops);
    for (std::string op; refused >> op;) {
      EXPECT_EQ(refusal(graph_from_text(node("path", "Const") + node("x", op, "input: 'path'") + node("y", "Relu"))),
                "The graph in test.pb holds node 'x' of operation '" + op + "', " + reason);
    }
  }
}

TEST(GraphVetting, RefusesWhatItCannotFollowIntoFunctions) {
  struct Case {
    std::string what;
    std::string graph;
    std::string refusal;  // after "The graph in test.pb "
  };
  const std::string relu_body = "node_def { name: 'r' op: 'Relu' }";
  const std::string calls_missing = "which calls function 'missing' that the graph does not hold";
  const std::vector<Case> cases = {
      {"a node of a function the graph calls",
       library("f", "node_def { name: 'w' op: 'WriteFile' }") +
           node("call", "PartitionedCall", function_attr("f", "f")),
       "holds node 'w' of operation 'WriteFile' (in its function 'f'), " + std::string(kOutside)},
      {"a node of a function nobody calls", library("unused", "node_def { name: 'r' op: 'ReadFile' }"),
       "holds node 'r' of operation 'ReadFile' (in its function 'unused'), " + std::string(kOutside)},
      {"a call of a function with no body", node("call", "StatefulPartitionedCall", function_attr("f", "missing")),
       "holds node 'call' of operation 'StatefulPartitionedCall', " + calls_missing},
      {"a call of an operation in place of a function", node("call", "PartitionedCall", function_attr("f", "ReadFile")),
       "holds node 'call' of operation 'PartitionedCall', which calls function 'ReadFile' that the graph does not "
       "hold"},
      {"a branch with no body",
       library("g", relu_body) +
           node("if", "If", function_attr("then_branch", "g") + function_attr("else_branch", "missing")),
       "holds node 'if' of operation 'If', " + calls_missing},
      {"a function named inside a call's attributes",
       library("g", relu_body) +
           node("call", "PartitionedCall",
                function_attr("f", "g", "attr { key: 'inner' value { list { func { name: 'missing' } } } }")),
       "holds node 'call' of operation 'PartitionedCall', " + calls_missing},
      {"an operation this library does not register", node("x", "TryRpc"),
       "holds node 'x' of operation 'TryRpc', which is neither an operation of the library nor a function of the "
       "graph"},
      {"a gradient function with no body",
       library("g", relu_body, "gradient { function_name: 'g' gradient_func: 'ReadFile' }"),
       "gives function 'g' the gradient function 'ReadFile', which the graph does not hold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(graph_from_text(c.graph)), "The graph in test.pb " + c.refusal);
  }
}

TEST(GraphVetting, RefusesAFunctionThatCallsItself) {
  struct Case {
    std::string what;
    std::string library;  // the functions, called by no node of the graph
    std::string refusal;  // after "The graph in test.pb "
  };
  const std::string relu = body_node("r", "Relu");
  const auto call = [](const std::string& name, const std::string& op, const std::string& callee) {
    return body_node(name, op, function_attr("f", callee));
  };
  const std::vector<Case> cases = {
      {"a call op named after its own function", function("f", relu + body_node("again", "f")),
       "holds node 'again' of operation 'f' (in its function 'f'), which calls its own function, " +
           std::string(kRepeats)},
      {"a pair calling each other",
       function("f", call("to_g", "PartitionedCall", "g")) +
           function("g", call("to_f", "StatefulPartitionedCall", "f")),
       "holds node 'to_f' of operation 'StatefulPartitionedCall' (in its function 'g'), which calls function 'f' that "
       "calls back into function 'g', " +
           std::string(kRepeats)},
      {"a cycle of three through a branch, a direct call and a call",
       function("a", body_node("branch", "StatelessIf",
                               function_attr("then_branch", "b") + function_attr("else_branch", "leaf"))) +
           function("b", body_node("direct", "c")) + function("c", call("back", "PartitionedCall", "a")) +
           function("leaf", relu),
       "holds node 'back' of operation 'PartitionedCall' (in its function 'c'), which calls function 'a' that calls "
       "back into function 'c', " +
           std::string(kRepeats)},
      {"a list of branches holding its own function",
       function("f",
                body_node("cases", "Case",
                          "attr { key: 'branches' value { list { func { name: 'leaf' } func { name: 'f' } } } }")) +
           function("leaf", relu),
       "holds node 'cases' of operation 'Case' (in its function 'f'), which calls its own function, " +
           std::string(kRepeats)},
      {"a function named inside a call's attributes",
       function("f", body_node("call", "PartitionedCall",
                               function_attr("f", "leaf", "attr { key: 'inner' value { func { name: 'f' } } }"))) +
           function("leaf", relu),
       "holds node 'call' of operation 'PartitionedCall' (in its function 'f'), which calls its own function, " +
           std::string(kRepeats)},
      {"a gradient that runs the function it is the gradient of",
       function("f", call("grad", "SymbolicGradient", "g")) + function("g", relu) +
           "gradient { function_name: 'g' gradient_func: 'f' }",
       "gives function 'g' the gradient function 'f' that calls back into function 'g', " + std::string(kRepeats)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refusal(graph_from_text(node("x", "Placeholder") + "library { " + c.library + " }")),
              "The graph in test.pb " + c.refusal);
  }
}

TEST(GraphVetting, AcceptsTheOperationsOfRealNetworksAndCallsItCanFollow) {
  // Operations of the catalogue's real networks that the stand-ins do not use, and
  // tensor-only ones whose names come close to the list's.
  std::istringstream allowed(
      "Placeholder Const Concat BatchNormWithGlobalNormalization Relu6 FusedBatchNorm FusedBatchNormV3 Squeeze "
      "DepthwiseConv2dNative FakeQuantWithMinMaxVars QuantizedConv2D Dequantize Assert ScalarSummary ImageSummary "
      "MergeSummary DecodeCSV DecodeJpeg HostConst Identity NoOp TensorArrayV3 TensorArrayReadV3 StackPopV2 "
      "XlaOptimizationBarrier MapDefun BatchMatMulV2 Enter Exit Switch Merge LoopCond StatelessIf");
  std::string text;
  for (std::string op; allowed >> op;) text += node("n_" + op, op);
  // A function, called by each kind of call; a node may also name it as its operation.
  // Besides, functions that call one another without a cycle: a diamond, its bottom
  // reached twice.
  text += "library { " + function("body", "node_def { name: 'r' op: 'Relu' }") +
          function("top", body_node("l", "left") + body_node("r", "right")) +
          function("left", body_node("b", "bottom")) + function("right", body_node("b", "bottom")) +
          function("bottom", "node_def { name: 'r' op: 'Relu' }") + " } ";
  text += node("call", "StatefulPartitionedCall", function_attr("f", "body"));
  text += node("branch", "If", function_attr("then_branch", "body") + function_attr("else_branch", "body"));
  text +=
      node("cases", "Case", "attr { key: 'branches' value { list { func { name: 'body' } func { name: 'body' } } } }");
  text += node("direct", "body");
  text += node("diamond", "top");
  EXPECT_EQ(refusal(graph_from_text(text)), std::nullopt);
}

// The list was drawn up from the operations this TensorFlow registers. A later version
// may add members to the families it refuses; those whose names say what they reach are
// caught here, so that the list is looked at again.
TEST(GraphVetting, RefusesEveryRegisteredOperationNamedForWhatItReaches) {
  const std::vector<std::string> words = {
      "File",  "Save",        "Restore", "Checkpoint", "Reader",    "Dataset",      "Iterator", "Writer", "Event",
      "Debug", "Print",       "Dump",    "Rpc",        "Send",      "Recv",         "Remote",   "PyFunc", "Collective",
      "Nccl",  "TPU",         "Infeed",  "Outfeed",    "Immutable", "Host",         "Vocab",    "Queue",  "Barrier",
      "Stage", "Accumulator", "Mutex",   "Unbatch",    "While",     "NextIteration"};
  const std::set<std::string> tensor_only = {"BoostedTreesExampleDebugOutputs", "HostConst", "_HostCast",
                                             "XlaOptimizationBarrier"};
  std::vector<tensorflow::OpDef> ops;
  tensorflow::OpRegistry::Global()->GetRegisteredOps(&ops);
  ASSERT_GT(ops.size(), 1000u) << "the library's operations are not all registered";
  for (const tensorflow::OpDef& op : ops) {
    for (const std::string& word : words) {
      if (op.name().find(word) == std::string::npos || tensor_only.count(op.name())) continue;
      EXPECT_TRUE(denial_of(op.name())) << op.name();
    }
  }
  for (const std::string& op : tensor_only) EXPECT_FALSE(denial_of(op)) << op;
}

TEST(GraphVetting, AcceptsEveryStandInNetworkAndEveryExportedModel) {
  for (const BaseNetworkFamily family :
       {BaseNetworkFamily::inception_v3, BaseNetworkFamily::mobilenet_v1, BaseNetworkFamily::mobilenet_v1_quantized}) {
    for (const bool full_size : {false, true}) {
      BaseNetworkSpec spec;
      spec.family = family;
      spec.full_size = full_size;
      if (family != BaseNetworkFamily::inception_v3) spec.width_multiplier = 0.25f;
      SCOPED_TRACE(std::to_string(static_cast<int>(family)) + (full_size ? " full size" : " small"));
      EXPECT_EQ(refusal(parse_graph(make_stand_in_base_network(spec))), std::nullopt);
    }
  }
  TestClassifierSpec classifier;
  classifier.outputs.resize(2);
  EXPECT_EQ(refusal(parse_graph(make_test_classifier_graph(classifier))), std::nullopt);

  // The model a retrain exports: the base network frozen with the trained layer, which
  // the quantised network's is fake-quantised.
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
    RetrainSession session(std::move(graph), input, bottleneck, {16, 16, 3, 127.5, 127.5}, layer);
    EXPECT_EQ(refusal(parse_graph(session.frozen_graph())), std::nullopt);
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
  EXPECT_EQ(mlworker::testing::failure_of([&] { FrozenModel::load(path, "import"); }), refusal)
      << "a user model loaded from " << path;
  EXPECT_EQ(mlworker::testing::failure_of([&] { TrainingGraph::import_base_network(path); }), refusal)
      << "a base network imported from " << path;
}

TEST(GraphVetting, GuardsBothImportsAndTheWriteItPreventsIsReal) {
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
  std::unique_ptr<tensorflow::Session> session(tensorflow::NewSession(tensorflow::SessionOptions()));
  check_status(session->Create(parse_graph(hostile)), "create");
  tensorflow::Tensor image(tensorflow::DT_FLOAT, tensorflow::TensorShape({1, 4, 4, 3}));
  image.flat<float>().setZero();
  std::vector<tensorflow::Tensor> outputs;
  check_status(session->Run({{"Mul:0", image}}, {"final_result:0"}, {}, &outputs), "run");
  EXPECT_EQ(read_file_bytes(target), "gotcha");
}

// A graph whose output waits for an element of a queue nobody fills: refused by both
// imports, and, run as it is, ended by the run's time limit instead of waiting for ever.
TEST(GraphVetting, RefusesAGraphThatWaitsAndTheRunLimitEndsItsRun) {
  TempDir dir;
  const std::string waiting = with_unfilled_queue(small_classifier(), "final_result");
  const std::string path = dir / "model_graph.pb";
  write_file_atomically(path, waiting);
  const std::string expected =
      "The graph in " + path + " holds node 'stall/queue' of operation 'FIFOQueueV2', " + kWaits;
  expect_refused_by_both_imports(path, expected);

  std::unique_ptr<tensorflow::Session> session(tensorflow::NewSession(tensorflow::SessionOptions()));
  check_status(session->Create(parse_graph(waiting)), "create");
  tensorflow::Tensor image(tensorflow::DT_FLOAT, tensorflow::TensorShape({1, 4, 4, 3}));
  image.flat<float>().setZero();
  std::vector<tensorflow::Tensor> outputs;
  const auto start = std::chrono::steady_clock::now();
  absl::Status status;
  const std::string e = mlworker::testing::failure_of([&] {
    status = run_within_limit(*session, {{"Mul:0", image}}, {"final_result:0"}, {}, &outputs,
                              std::chrono::milliseconds(1500), "the model");
  });
  EXPECT_NE(e, "") << "the run ended without reaching the limit: " << status;
  EXPECT_EQ(e, "The run of the model took longer than the limit of 1.5 s");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // The session is still of use: what does not wait on the queue runs.
  EXPECT_EQ(run_within_limit(*session, {{"Mul:0", image}}, {"mean_colour:0"}, {}, &outputs, std::chrono::seconds(60),
                             "the model"),
            absl::OkStatus());
}

// A graph whose output waits on a 1.x while_loop that never ends: a loop the library
// takes as one (its nodes in the loop's frame), refused by both imports.
TEST(GraphVetting, RefusesAGraphThatLoopsForEver) {
  TempDir dir;
  const std::string looping = with_endless_loop(small_classifier(), "final_result");
  const std::string path = dir / "model_graph.pb";
  write_file_atomically(path, looping);
  expect_refused_by_both_imports(
      path, "The graph in " + path + " holds node 'spin/next' of operation 'NextIteration', " + kRepeats);

  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  check_status(tensorflow::ConvertGraphDefToGraph({}, parse_graph(looping), &graph), "import");
  std::vector<tensorflow::ControlFlowInfo> frames;
  check_status(tensorflow::BuildControlFlowInfo(&graph, &frames), "control flow");
  std::map<std::string, std::string> frame_of;
  for (const tensorflow::Node* node : graph.op_nodes()) {
    frame_of[node->name()] = frames[static_cast<std::size_t>(node->id())].frame_name;
  }
  EXPECT_EQ(frame_of["spin/body"], "spin/while");
  EXPECT_EQ(frame_of["final_result"], "");
}

// A 1.x cond (Switch, a branch on each of its outputs, Merge) has no back-edge: it loads
// as a user model and as a base network, and each branch runs.
TEST(GraphVetting, AcceptsAndRunsA1xCond) {
  namespace ops = tensorflow::ops;
  const tensorflow::Scope scope = tensorflow::Scope::NewRootScope();
  auto in = ops::Placeholder(scope.WithOpName("in"), tensorflow::DT_FLOAT, ops::Placeholder::Shape({1, 4}));
  auto positive =
      ops::Greater(scope.WithOpName("cond/positive"), ops::Sum(scope.WithOpName("cond/sum"), in, {0, 1}), 0.0f);
  const ops::Switch branch(scope.WithOpName("cond/switch"), in, positive);
  auto doubled = ops::Add(scope.WithOpName("cond/doubled"), branch.output_true, branch.output_true);
  auto negated = ops::Neg(scope.WithOpName("cond/negated"), branch.output_false);
  ops::Merge(scope.WithOpName("out"), std::vector<tensorflow::Output>{negated, doubled});
  tensorflow::GraphDef cond;
  check_status(scope.ToGraphDef(&cond), "Cannot build the cond");

  TempDir dir;
  const std::string path = dir / "model_graph.pb";
  write_file_atomically(path, cond.SerializeAsString());
  EXPECT_NE(TrainingGraph::import_base_network(path), nullptr);
  FrozenModel model = FrozenModel::load(path, "import");
  EXPECT_EQ(model.run({{1, 4}, {1, 2, 3, -4}}, "import/in", 0, "import/out"), (std::vector<float>{2, 4, 6, -8}));
  EXPECT_EQ(model.run({{1, 4}, {1, 2, 3, -7}}, "import/in", 0, "import/out"), (std::vector<float>{-1, -2, -3, 7}));
}

}  // namespace
}  // namespace mlworker::tf
