// Freezing a graph for inference: the GraphDef that computes one node with the values its
// variables hold now, and nothing else. Message work: graphs and values are our messages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tf/graph_message.h"
#include "tf/messages_export.h"
#include "tf/tensor_message.h"

namespace mlworker::tf {

// The values the variables named (their node names) hold now, one for each name in its
// order; a WorkerError in the library's words when it cannot give them.
using VariableValues = std::function<std::vector<TensorMessage>(const std::vector<std::string>& variables)>;

// Keeps the nodes `output_node` needs, following data and control inputs back from it,
// in their order in `graph`; every variable among them (VariableV2) becomes a Const of
// the same name holding its value from `values`. The reads of a variable stay as they
// are: Identity nodes, now of a constant. Nothing is assigned in the frozen graph: a node
// that reads the output of an assignment (Assign, AssignAdd, AssignSub) reads the
// variable it writes instead, with its current value, and control inputs from
// assignments are dropped, so that an update on the data path (a moving range of a fake
// quantisation) freezes to its last value and falls away. A WorkerError when the graph
// has no node `output_node`, or "Cannot read the variables to freeze the graph: <why>"
// when `values` fails or gives another number of values. `values` is asked once, and
// only when a variable is needed.
MLWORKER_MESSAGES_EXPORT GraphMessage freeze_graph(const GraphMessage& graph, const std::string& output_node,
                                                   const VariableValues& values);
// The same from a graph needed no more: the nodes kept move into the frozen graph rather
// than being copied (a network's constants are most of its bytes).
MLWORKER_MESSAGES_EXPORT GraphMessage freeze_graph(GraphMessage&& graph, const std::string& output_node,
                                                   const VariableValues& values);

}  // namespace mlworker::tf
