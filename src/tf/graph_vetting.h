// Vetting of the graphs that come from outside the worker - a user's model, a downloaded
// base network - before they are imported. The library runs a graph as it is, and some
// of its operations act on the world rather than on tensors: they read and write files,
// talk to the network or other processes, print or log to a destination, map memory,
// read records, run datasets, save and restore checkpoints, write summaries, or feed a
// debugger. Others block until something outside the run acts - another run, session
// or thread fills a queue, a barrier, a staging area or an accumulator, releases a
// mutex, adds rows to a batch - and a job's run, which has no one else, would wait for
// ever. Loops may repeat for ever, and so may a function that calls itself, directly or
// through others. No node may use one of them, in the graph or in its function library,
// and no function of the library may reach itself through calls (tf/function_calls.h).
//
// The operations refused are one deny-list, in graph_vetting.cc; every other operation
// the library registers is allowed, so that networks built from operations our own
// stand-ins never use (legacy Concat, BatchNormWithGlobalNormalization, ...) still load.
// Besides the list, a node is refused when its operation is neither registered nor a
// function of the graph's library, and when it names a function (a call, a branch, a loop
// body) that the library does not hold: such a body cannot be vetted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/input_limits.h"
#include "tf/graph_message.h"
#include "tf/messages_export.h"

namespace mlworker::tf {

enum class DenialReason { reaches_outside_tensors, can_wait_outside_the_run, can_repeat_for_ever };

// Why the operation `op` is on the deny-list; nothing when it is not.
MLWORKER_MESSAGES_EXPORT std::optional<DenialReason> denial_of(std::string_view op);
// "which reaches outside tensors", "which can wait on something outside the run",
// "which can repeat for ever"
MLWORKER_MESSAGES_EXPORT std::string reason_text(DenialReason reason);

// A WorkerError naming the first refused node, its operation and the reason, e.g.
//   "The graph in <path> holds node 'x' of operation 'WriteFile', which reaches outside tensors"
//   "The graph in <path> holds node 'q' of operation 'FIFOQueueV2', which can wait on something outside the run"
//   "The graph in <path> holds node 'l' of operation 'NextIteration', which can repeat for ever"
//   "The graph in <path> holds node 'c' of operation 'PartitionedCall' (in its function 'f'), which calls
//    function 'g' that calls back into function 'f', which can repeat for ever"
// `path` only names the graph in the text.
MLWORKER_MESSAGES_EXPORT void vet_graph(const GraphMessage& graph, const std::string& path);

// The bytes of the graph file `path`: a regular file (links followed) of at most
// kMaxGraphFileBytes (common/input_limits.h), or a WorkerError.
MLWORKER_MESSAGES_EXPORT std::string read_graph_file_bytes(const std::string& path);
// The GraphDef in `bytes`, read from `path` (which only names it in failures), vetted: a
// WorkerError when they do not parse ("Cannot parse the graph in <path>") or it is refused.
MLWORKER_MESSAGES_EXPORT GraphMessage parse_vetted_graph(const std::string& bytes, const std::string& path);

}  // namespace mlworker::tf
