#include "tf/graph_vetting.h"

#include <unordered_set>

#include "common/failure.h"
#include "common/files.h"
#include "tensorflow/core/framework/attr_value.pb.h"
#include "tensorflow/core/framework/function.pb.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/node_def.pb.h"
#include "tensorflow/core/framework/op.h"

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
};

bool matches(const DeniedOperation& denied, std::string_view op) {
  switch (denied.match) {
    case Match::name: return op == denied.text;
    case Match::prefix: return op.substr(0, denied.text.size()) == denied.text;
    case Match::part: return op.find(denied.text) != std::string_view::npos;
  }
  return true;
}

bool is_registered(const std::string& op) {
  const tensorflow::OpRegistrationData* registration = nullptr;
  return tensorflow::OpRegistry::Global()->LookUp(op, &registration).ok();
}

// One pass over a graph: its nodes, then the nodes of each function of its library.
class GraphVetting {
 public:
  GraphVetting(const tensorflow::GraphDef& graph, const std::string& path) : graph_(graph), path_(path) {
    for (const auto& function : graph.library().function()) functions_.insert(function.signature().name());
  }

  void run() {
    for (const auto& node : graph_.node()) vet_node(node, nullptr);
    for (const auto& function : graph_.library().function()) {
      for (const auto& node : function.node_def()) vet_node(node, &function.signature().name());
    }
    // A gradient names a function that SymbolicGradient runs in place of a derived one.
    for (const auto& gradient : graph_.library().gradient()) {
      if (!functions_.count(gradient.gradient_func())) {
        throw WorkerError("The graph in " + path_ + " gives function '" + gradient.function_name() +
                          "' the gradient function '" + gradient.gradient_func() + "', which the graph does not hold");
      }
    }
  }

 private:
  void vet_node(const tensorflow::NodeDef& node, const std::string* function) {
    if (const std::optional<DenialReason> reason = denial_of(node.op())) refuse(node, function, reason_text(*reason));
    if (!functions_.count(node.op()) && !is_registered(node.op())) {
      refuse(node, function, "which is neither an operation of the library nor a function of the graph");
    }
    for (const auto& [name, value] : node.attr()) vet_functions_named(value, node, function);
  }

  // Calls, branches and loop bodies name their functions in attributes, which may carry
  // attributes naming further functions. Parsing bounds the nesting.
  void vet_functions_named(const tensorflow::AttrValue& value, const tensorflow::NodeDef& node,
                           const std::string* function) {
    if (value.has_func()) vet_call(value.func(), node, function);
    if (value.has_list()) {
      for (const auto& called : value.list().func()) vet_call(called, node, function);
    }
  }

  void vet_call(const tensorflow::NameAttrList& called, const tensorflow::NodeDef& node, const std::string* function) {
    if (!functions_.count(called.name())) {
      refuse(node, function, "which calls function '" + called.name() + "' that the graph does not hold");
    }
    for (const auto& [name, value] : called.attr()) vet_functions_named(value, node, function);
  }

  [[noreturn]] void refuse(const tensorflow::NodeDef& node, const std::string* function, const std::string& why) {
    const std::string in_function = function ? " (in its function '" + *function + "')" : "";
    throw WorkerError("The graph in " + path_ + " holds node '" + node.name() + "' of operation '" + node.op() + "'" +
                      in_function + ", " + why);
  }

  const tensorflow::GraphDef& graph_;
  const std::string& path_;
  std::unordered_set<std::string> functions_;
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
  }
  return "which is refused";
}

void vet_graph(const tensorflow::GraphDef& graph, const std::string& path) { GraphVetting(graph, path).run(); }

tensorflow::GraphDef read_vetted_graph(const std::string& path) {
  return parse_vetted_graph(read_graph_file_bytes(path), path);
}

std::string read_graph_file_bytes(const std::string& path) {
  return read_regular_file(path, kMaxGraphFileBytes, "Graph file");
}

tensorflow::GraphDef parse_vetted_graph(const std::string& bytes, const std::string& path) {
  tensorflow::GraphDef graph;
  if (!graph.ParseFromString(bytes)) {
    throw WorkerError("Cannot parse the graph in " + path);
  }
  vet_graph(graph, path);
  return graph;
}

}  // namespace mlworker::tf
