#include "tf/graph_vetting.h"

#include <unordered_map>
#include <vector>

#include "common/failure.h"
#include "common/files.h"
#include "tf/function_calls.h"
#include "tf/proto/graph.pb.h"
#include "tf/registered_operations.h"

namespace mlworker::tf {
namespace {

enum class Match { name, prefix, part };

struct DeniedOperation {
  constexpr DeniedOperation(Match m, std::string_view t, DenialReason r = DenialReason::reaches_outside_tensors)
      : match(m), text(t), reason(r) {}
  Match match;
  std::string_view text;
  DenialReason reason;
};

constexpr DenialReason kWaits = DenialReason::can_wait_outside_the_run;
constexpr DenialReason kRepeats = DenialReason::can_repeat_for_ever;

// The deny-list. It was drawn up from every operation that this TensorFlow version
// registers; a pattern stands for a family every member of which reaches out, so that
// members a later version adds are refused as well. Operations no version registers
// (TryRpc, KafkaDataset, ...) need no entry: an unknown operation is refused anyway.
constexpr DeniedOperation kDeniedOperations[] = {
    // Files: read, written, listed, or the file system reconfigured.
    {Match::name, "ReadFile"},
    {Match::name, "WriteFile"},
    {Match::name, "MatchingFiles"},
    {Match::name, "FileSystemSetConfiguration"},
    // Constants mapped into memory from a file.
    {Match::name, "ImmutableConst"},
    // A file named by an attribute or an input: tables initialised from text files,
    // checkpoint remapping, a sampler's vocabulary, word2vec's corpus, record input,
    // protobuf descriptors (descriptor_source may be a file), calibration statistics
    // and tensor dumps.
    {Match::name, "InitializeTableFromTextFile"},
    {Match::name, "InitializeTableFromTextFileV2"},
    {Match::name, "LoadAndRemapMatrix"},
    {Match::name, "GenerateVocabRemapping"},
    {Match::name, "FixedUnigramCandidateSampler"},
    {Match::name, "Skipgram"},
    {Match::name, "RecordInput"},
    {Match::name, "DecodeProtoV2"},
    {Match::name, "EncodeProto"},
    {Match::name, "CalibrationStatisticsSaver"},
    {Match::name, "DumpTensor"},
    // Checkpoints, and the file names they are written under.
    {Match::name, "Save"},
    {Match::name, "SaveV2"},
    {Match::name, "SaveSlices"},
    {Match::name, "Restore"},
    {Match::name, "RestoreV2"},
    {Match::name, "RestoreSlice"},
    {Match::name, "MergeV2Checkpoints"},
    {Match::name, "ShardedFilename"},
    {Match::name, "ShardedFilespec"},
    // Readers: records of the files named in a queue (TFRecordReader, WholeFileReader,
    // LMDBReader, ...), and the operations that drive them (ReaderRead, ...).
    {Match::part, "Reader"},
    // tf.data: datasets read files (TFRecord, text lines, CSV, SQL, LMDB), save and load
    // snapshots, talk to the tf.data service and run functions of their own; iterators
    // run them; stats aggregators hand their figures to summary writers.
    {Match::part, "Dataset"},
    {Match::part, "Iterator"},
    {Match::part, "StatsAggregator"},
    {Match::name, "DistributedSave"},
    // Summary writers, of event files and databases: made (CreateSummaryFileWriter, ...),
    // written (WriteScalarSummary, ...; WriteFile is on the list above), fed events.
    // The summary operations themselves (ScalarSummary, ImageSummary, ...) only build a
    // serialized summary in a tensor, and are allowed.
    {Match::part, "Writer"},
    {Match::prefix, "Write"},
    {Match::name, "ImportEvent"},
    // Printing and logging to a destination (PrintV2's output_stream may be a file).
    // Assert only fails the run with its message, and is allowed.
    {Match::name, "Print"},
    {Match::name, "PrintV2"},
    // The debugger: its operations, and the copies it inserts, send tensors to debug
    // URLs (file://, grpc://).
    {Match::prefix, "Debug"},
    {Match::name, "Copy"},
    {Match::name, "CopyHost"},
    // Other code and other processes: Python functions, and ending this process.
    {Match::name, "PyFunc"},
    {Match::name, "PyFuncStateless"},
    {Match::name, "EagerPyFunc"},
    {Match::name, "Abort"},
    // The network: RPC, tensors sent to and received from other devices, hosts and
    // workers (_Send, _HostRecv, XlaSendToHost, ...), collectives, remote calls and the
    // distributed runtime.
    {Match::prefix, "Rpc"},
    {Match::name, "DeleteRpcFutureResource"},
    {Match::part, "Send"},
    {Match::part, "Recv"},
    {Match::prefix, "Collective"},
    {Match::part, "Nccl"},
    {Match::name, "AllToAll"},
    {Match::name, "CrossReplicaSum"},
    {Match::name, "XlaAllReduce"},
    {Match::name, "XlaReduceScatter"},
    {Match::name, "XlaHostCompute"},
    {Match::name, "_XlaHostComputeMlir"},
    {Match::name, "RemoteCall"},
    {Match::name, "WorkerHeartbeat"},
    {Match::prefix, "DTensor"},
    // TPU systems: devices, hosts and embedding tables reached over their interconnect.
    {Match::part, "TPU"},
    {Match::part, "Tpu"},
    {Match::prefix, "Infeed"},
    {Match::prefix, "Outfeed"},
    {Match::prefix, "Prelinearize"},
    {Match::name, "StoreMinibatchStatisticsInFdo"},
    // Bodies that cannot be vetted: compiled modules, MLIR text, and custom calls into
    // whatever code the process holds.
    {Match::name, "XlaCallModule"},
    {Match::name, "XlaCustomCall"},
    {Match::name, "XlaCustomCallV2"},
    {Match::name, "MlirPassthroughOp"},
    // Operations that block until another run, another session or another thread acts:
    // a dequeue from a queue nobody fills, a barrier or staging area nobody puts into, an
    // accumulator that never gathers enough gradients, a mutex held by another lock, a
    // batch that waits for the rest of its rows from concurrent runs. A run of a job has
    // no one else to act, so it would wait for ever. Queues of every kind (FIFOQueue,
    // PaddingFIFOQueue, RandomShuffleQueue, PriorityQueue, FakeQueue, their V2 forms)
    // and what acts on them (QueueEnqueue*, QueueDequeue*, QueueClose*, QueueSize*,
    // QueueIsClosed*). TensorArray, TensorList and Stack operations never wait, and are
    // allowed.
    {Match::part, "Queue", kWaits},
    // Barrier, BarrierInsertMany, BarrierTakeMany, ...; XlaOptimizationBarrier only
    // orders computation and is allowed.
    {Match::prefix, "Barrier", kWaits},
    // Staging areas: Stage, StagePeek, StageSize, StageClear, Unstage and the MapStage
    // and OrderedMapStage families.
    {Match::part, "Stage", kWaits},
    {Match::part, "Unstage", kWaits},
    {Match::name, "MapPeek", kWaits},
    {Match::name, "MapSize", kWaits},
    {Match::name, "MapIncompleteSize", kWaits},
    {Match::name, "MapClear", kWaits},
    {Match::prefix, "OrderedMap", kWaits},
    // (Sparse, Resource) ConditionalAccumulator and the operations on them
    // (AccumulatorTakeGradient, ResourceAccumulatorApplyGradient, ...).
    {Match::part, "Accumulator", kWaits},
    // MutexV2, MutexLock, ConsumeMutexLock: a second lock waits for the first's release.
    {Match::part, "Mutex", kWaits},
    // Batching across concurrent runs.
    {Match::name, "Batch", kWaits},
    {Match::name, "BatchFunction", kWaits},
    {Match::name, "Unbatch", kWaits},
    {Match::name, "UnbatchGrad", kWaits},
    // Loops, whose condition may never turn false: NextIteration and RefNextIteration,
    // the only back-edge of the 1.x line's control flow, and the functional loops
    // (While, StatelessWhile, _While, XlaWhile, RiscWhile; For). Enter, Exit, Switch,
    // Merge and LoopCond without a back-edge make a 1.x cond, which runs once, and are
    // allowed, as are If, StatelessIf and Case. A function that calls itself is refused
    // apart from this list.
    {Match::part, "NextIteration", kRepeats},
    {Match::part, "While", kRepeats},
    {Match::name, "For", kRepeats},
};

bool matches(const DeniedOperation& denied, std::string_view op) {
  switch (denied.match) {
    case Match::name: return op == denied.text;
    case Match::prefix: return op.substr(0, denied.text.size()) == denied.text;
    case Match::part: return op.find(denied.text) != std::string_view::npos;
  }
  return true;
}

// One pass over a graph: its nodes, then the nodes of each function of its library, then
// the calls between the functions.
class GraphVetting {
 public:
  GraphVetting(const tfproto::GraphDef& graph, const std::string& path)
      : graph_(graph), path_(path), library_(graph.library()) {}

  void run() {
    for (const auto& node : graph_.node()) vet_node(node, nullptr);
    for (const auto& function : graph_.library().function()) {
      for (const auto& node : function.node_def()) vet_node(node, &function.signature().name());
    }
    // A gradient names a function that SymbolicGradient runs in place of a derived one.
    for (const auto& gradient : graph_.library().gradient()) {
      if (!library_.find(gradient.gradient_func())) {
        throw WorkerError("The graph in " + path_ + " gives function '" + gradient.function_name() +
                          "' the gradient function '" + gradient.gradient_func() + "', which the graph does not hold");
      }
    }
    refuse_recursion();
  }

 private:
  void vet_node(const tfproto::NodeDef& node, const std::string* function) {
    if (const std::optional<DenialReason> reason = denial_of(node.op())) refuse(node, function, reason_text(*reason));
    if (!library_.find(node.op()) && !registered_operation(node.op())) {
      refuse(node, function, "which is neither an operation of the library nor a function of the graph");
    }
    // Calls, branches and loop bodies name their functions in attributes.
    for_each_named_function(node, [&](const std::string& called) {
      if (!library_.find(called))
        refuse(node, function, "which calls function '" + called + "' that the graph does not hold");
    });
  }

  // A call of one function by another, made by `node` of the caller, or by its gradient
  // (no node).
  struct Call {
    std::string callee;
    const tfproto::NodeDef* node;
  };
  struct Caller {
    const tfproto::FunctionDef* function;
    std::vector<Call> calls;
    std::size_t next = 0;
  };

  Caller caller(const tfproto::FunctionDef& function) const {
    Caller caller{&function, {}};
    for (const auto& node : function.node_def()) {
      for (std::string& callee : library_.called_by(node)) caller.calls.push_back({std::move(callee), &node});
    }
    if (const std::string* gradient = library_.gradient_of(function.signature().name())) {
      caller.calls.push_back({*gradient, nullptr});
    }
    return caller;
  }

  // A function that reaches itself through calls has no bound on how often it runs. A
  // depth-first search over the functions, with the path of callers on a stack of our
  // own (a library may chain any number of functions), refuses the first call that
  // closes a cycle.
  void refuse_recursion() const {
    enum class Search { on_path, done };
    std::unordered_map<std::string, Search> searched;
    for (const auto& root : graph_.library().function()) {
      if (!searched.emplace(root.signature().name(), Search::on_path).second) continue;
      std::vector<Caller> path = {caller(root)};
      while (!path.empty()) {
        Caller& top = path.back();
        if (top.next == top.calls.size()) {
          searched[top.function->signature().name()] = Search::done;
          path.pop_back();
          continue;
        }
        const Call& call = top.calls[top.next++];
        const tfproto::FunctionDef* callee = library_.find(call.callee);
        if (!callee) continue;  // refused before, as a call of a function the graph does not hold
        const auto [state, first] = searched.emplace(call.callee, Search::on_path);
        if (first) {
          path.push_back(caller(*callee));
        } else if (state->second == Search::on_path) {
          refuse_call_back(top.function->signature().name(), call);
        }
      }
    }
  }

  [[noreturn]] void refuse_call_back(const std::string& caller, const Call& call) const {
    const std::string repeats = ", which can repeat for ever";
    if (!call.node) {
      throw WorkerError("The graph in " + path_ + " gives function '" + caller + "' the gradient function '" +
                        call.callee + "' that calls back into function '" + caller + "'" + repeats);
    }
    refuse(*call.node, &caller,
           (call.callee == caller
                ? "which calls its own function"
                : "which calls function '" + call.callee + "' that calls back into function '" + caller + "'") +
               repeats);
  }

  [[noreturn]] void refuse(const tfproto::NodeDef& node, const std::string* function, const std::string& why) const {
    const std::string in_function = function ? " (in its function '" + *function + "')" : "";
    throw WorkerError("The graph in " + path_ + " holds node '" + node.name() + "' of operation '" + node.op() + "'" +
                      in_function + ", " + why);
  }

  const tfproto::GraphDef& graph_;
  const std::string& path_;
  FunctionLibrary library_;
};

}  // namespace

std::optional<DenialReason> denial_of(std::string_view op) {
  for (const DeniedOperation& denied : kDeniedOperations) {
    if (matches(denied, op)) return denied.reason;
  }
  return std::nullopt;
}

std::string reason_text(DenialReason reason) {
  switch (reason) {
    case DenialReason::reaches_outside_tensors: return "which reaches outside tensors";
    case DenialReason::can_wait_outside_the_run: return "which can wait on something outside the run";
    case DenialReason::can_repeat_for_ever: return "which can repeat for ever";
  }
  return "which is refused";
}

void vet_graph(const GraphMessage& graph, const std::string& path) { GraphVetting(graph.def(), path).run(); }

std::string read_graph_file_bytes(const std::string& path) {
  return read_regular_file(path, kMaxGraphFileBytes, "Graph file");
}

GraphMessage parse_vetted_graph(const std::string& bytes, const std::string& path) {
  GraphMessage graph = GraphMessage::parse(bytes, path);
  vet_graph(graph, path);
  return graph;
}

}  // namespace mlworker::tf
