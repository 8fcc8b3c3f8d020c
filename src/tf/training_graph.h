// The graph of a retrain run: the base network imported with its own node names, to
// which the run adds its decoding, distortion, final-layer and evaluation parts.
#pragma once

#include <memory>
#include <string>
#include <utility>

struct TF_Operation;

namespace mlworker::tf {

class RetrainSession;
class TrainingGraph;

// An output of a node of one TrainingGraph, found by name once (TrainingGraph::tensor)
// and from then on used as it is. It stays valid while its graph lives, also after a
// RetrainSession has taken the graph over.
class GraphTensor {
 public:
  // "<node>:<index>"
  const std::string& name() const { return name_; }

 private:
  friend class TrainingGraph;
  friend class RetrainSession;
  GraphTensor(const TrainingGraph* graph, TF_Operation* operation, int index, std::string name)
      : graph_(graph), operation_(operation), index_(index), name_(std::move(name)) {}
  const TrainingGraph* graph_;
  TF_Operation* operation_;
  int index_;
  std::string name_;
};

class TrainingGraph {
 public:
  // Reads and parses the GraphDef in `path`, vets it (tf/graph_vetting.h) and imports it
  // with an empty name prefix.
  static std::unique_ptr<TrainingGraph> import_base_network(const std::string& path);
  ~TrainingGraph();

  // The tensor `name` ("<node>:<index>", or "<node>" for output 0); a WorkerError when
  // the graph has no such node or output.
  GraphTensor tensor(const std::string& name) const;

 private:
  friend class RetrainSession;  // builds on the graph (see training_graph_state.h)
  struct State;
  explicit TrainingGraph(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mlworker::tf
