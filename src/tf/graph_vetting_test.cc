// The vetting of a graph from outside, on graphs written out node by node: what it
// refuses, with which text, and what it lets through. The imports it guards, and the
// harm a refused graph does when it runs all the same: vetted_imports_test.cc.
#include "tf/graph_vetting.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "google/protobuf/text_format.h"
#include "support/failure_text.h"
#include "tensorflow/c/c_api.h"
#include "tf/graph_message.h"
#include "tf/proto/graph.pb.h"
#include "tf/proto/op_def.pb.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker::tf {
namespace {

tfproto::GraphDef graph_from_text(const std::string& text) {
  tfproto::GraphDef graph;
  if (!google::protobuf::TextFormat::ParseFromString(text, &graph)) throw WorkerError("bad test graph: " + text);
  return graph;
}

// The refusal's text, or nothing when the graph in `bytes` passes.
std::optional<std::string> refusal_of_bytes(const std::string& bytes) {
  const std::string failure =
      mlworker::testing::failure_of([&] { vet_graph(GraphMessage::parse(bytes, "test.pb"), "test.pb"); });
  if (failure.empty()) return std::nullopt;
  return failure;
}

std::optional<std::string> refusal(const tfproto::GraphDef& graph) {
  return refusal_of_bytes(graph.SerializeAsString());
}

std::string node(const std::string& name, const std::string& op, const std::string& rest = "") {
  // `rest` lands inside the node's braces, so it can hold inputs and attributes. The trailing
  // space lets the pieces be joined with a plain +. Nothing is escaped, so a name must not contain
  // a single quote.
  return "node { name: '" + name + "' op: '" + op + "' " + rest + " } ";
}

std::string function_attr(const std::string& attr, const std::string& function, const std::string& rest = "") {
  // `rest` falls inside func, so an attribute given there belongs to the called function and not
  // to the node. The nested case below depends on this to reach the recursion in
  // vet_functions_named.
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
  // Each case fails at a different step. In the first, the call passes because the library holds
  // 'f', and the walk over the library then meets 'w'. A call of 'ReadFile' is refused by the
  // function lookup, not by the deny-list, which is applied to a node's own operation. In the
  // nested case 'g' is found, and only the list among its attributes leads to 'missing'. The
  // gradient case is reached last, after all nodes have passed, so its text names no node.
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
  const std::unique_ptr<TF_Buffer, decltype(&TF_DeleteBuffer)> buffer(TF_GetAllOpList(), &TF_DeleteBuffer);
  tfproto::OpList ops;
  ASSERT_TRUE(ops.ParseFromArray(buffer->data, static_cast<int>(buffer->length)));
  ASSERT_GT(ops.op_size(), 1000) << "the library's operations are not all registered";
  for (const tfproto::OpDef& op : ops.op()) {
    for (const std::string& word : words) {
      if (op.name().find(word) == std::string::npos || tensor_only.count(op.name())) continue;
      EXPECT_TRUE(denial_of(op.name())) << op.name();
    }
  }
  for (const std::string& op : tensor_only) EXPECT_FALSE(denial_of(op)) << op;
}

TEST(GraphVetting, AcceptsEveryStandInNetwork) {
  for (const BaseNetworkFamily family :
       {BaseNetworkFamily::inception_v3, BaseNetworkFamily::mobilenet_v1, BaseNetworkFamily::mobilenet_v1_quantized}) {
    for (const bool full_size : {false, true}) {
      BaseNetworkSpec spec;
      spec.family = family;
      spec.full_size = full_size;
      if (family != BaseNetworkFamily::inception_v3) spec.width_multiplier = 0.25f;
      SCOPED_TRACE(std::to_string(static_cast<int>(family)) + (full_size ? " full size" : " small"));
      EXPECT_EQ(refusal_of_bytes(make_stand_in_base_network(spec)), std::nullopt);
    }
  }
  TestClassifierSpec classifier;
  classifier.outputs.resize(2);
  EXPECT_EQ(refusal_of_bytes(make_test_classifier_graph(classifier)), std::nullopt);
}

}  // namespace
}  // namespace mlworker::tf
