// Freezing a graph for inference: the GraphDef that computes one node with the values a
// session holds now, and nothing else.
#pragma once

#include <chrono>
#include <string>

#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/public/session.h"
#include "tf/session_run.h"

namespace mlworker::tf {

// Keeps the nodes `output_node` needs, following data and control inputs back from it,
// in their order in `graph`; every variable among them (VariableV2) becomes a Const of
// the same name holding its value in `session`, which must run `graph`. The reads of a
// variable stay as they are: Identity nodes, now of a constant. Nothing is assigned in
// the frozen graph: a node that reads the output of an assignment (Assign, AssignAdd,
// AssignSub) reads the variable it writes instead, with its current value, and control
// inputs from assignments are dropped, so that an update on the data path (a moving
// range of a fake quantisation) freezes to its last value and falls away. A WorkerError
// when the graph has no node `output_node` or the session cannot give a variable's value,
// or its read of the values lasts longer than `run_limit`.
tensorflow::GraphDef freeze_graph(const tensorflow::GraphDef& graph, const std::string& output_node,
                                  tensorflow::Session& session, std::chrono::milliseconds run_limit = run_time_limit());

}  // namespace mlworker::tf
