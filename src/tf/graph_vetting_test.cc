#include "tf/graph_vetting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include "support/failure_text.h"
#include "support/retrain_test_support.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_def.pb.h"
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
  const std::string failure = mlworker::testing::failure_of([&] { vet_graph(graph, "test.pb"); });
  if (failure.empty()) return std::nullopt;
  return failure;
}

std::string node(const std::string& name, const std::string& op, const std::string& rest = "") {
  return "node { name: '" + name + "' op: '" + op + "' " + rest + " } ";
}

std::string function_attr(const std::string& attr, const std::string& function, const std::string& rest = "") {
  return "attr { key: '" + attr + "' value { func { name: '" + function + "' " + rest + " } } }";
}

// A library of one function `name` whose body is `body`.
std::string library(const std::string& name, const std::string& body, const std::string& rest = "") {
  return "library { function { signature { name: '" + name + "' } " + body + " } " + rest + " } ";
}

constexpr char kOutside[] = "which reaches outside tensors";
constexpr char kWaits[] = "which can wait on something outside the run";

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

TEST(GraphVetting, AcceptsTheOperationsOfRealNetworksAndCallsItCanFollow) {
  // Operations of the catalogue's real networks that the stand-ins do not use, and
  // tensor-only ones whose names come close to the list's.
  std::istringstream allowed(
      "Placeholder Const Concat BatchNormWithGlobalNormalization Relu6 FusedBatchNorm FusedBatchNormV3 Squeeze "
      "DepthwiseConv2dNative FakeQuantWithMinMaxVars QuantizedConv2D Dequantize Assert ScalarSummary ImageSummary "
      "MergeSummary DecodeCSV DecodeJpeg HostConst Identity NoOp TensorArrayV3 TensorArrayReadV3 StackPopV2 "
      "XlaOptimizationBarrier MapDefun BatchMatMulV2");
  std::string text;
  for (std::string op; allowed >> op;) text += node("n_" + op, op);
  // A function, called by each kind of call; a node may also name it as its operation.
  text += library("body", "node_def { name: 'r' op: 'Relu' }");
  text += node("call", "StatefulPartitionedCall", function_attr("f", "body"));
  text += node("branch", "If", function_attr("then_branch", "body") + function_attr("else_branch", "body"));
  text +=
      node("cases", "Case", "attr { key: 'branches' value { list { func { name: 'body' } func { name: 'body' } } } }");
  text += node("direct", "body");
  EXPECT_EQ(refusal(graph_from_text(text)), std::nullopt);
}

// The list was drawn up from the operations this TensorFlow registers. A later version
// may add members to the families it refuses; those whose names say what they reach are
// caught here, so that the list is looked at again.
TEST(GraphVetting, RefusesEveryRegisteredOperationNamedForWhatItReaches) {
  const std::vector<std::string> words = {
      "File",   "Save",       "Restore", "Checkpoint", "Reader",      "Dataset", "Iterator",  "Writer",
      "Event",  "Debug",      "Print",   "Dump",       "Rpc",         "Send",    "Recv",      "Remote",
      "PyFunc", "Collective", "Nccl",    "TPU",        "Infeed",      "Outfeed", "Immutable", "Host",
      "Vocab",  "Queue",      "Barrier", "Stage",      "Accumulator", "Mutex",   "Unbatch"};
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
  TestClassifierSpec classifier;
  classifier.height = classifier.width = 4;
  classifier.outputs.resize(2);
  const std::string hostile =
      with_file_writer(make_test_classifier_graph(classifier), "final_result", target, "gotcha");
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
  TestClassifierSpec classifier;
  classifier.height = classifier.width = 4;
  classifier.outputs.resize(2);
  const std::string waiting = with_unfilled_queue(make_test_classifier_graph(classifier), "final_result");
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

}  // namespace
}  // namespace mlworker::tf
