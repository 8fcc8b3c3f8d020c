#include "tf/training_graph.h"

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tf/graph_vetting.h"
#include "tf/training_graph_state.h"

namespace mlworker::tf {

TrainingGraph::TrainingGraph(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrainingGraph::~TrainingGraph() = default;

std::unique_ptr<TrainingGraph> TrainingGraph::import_base_network(const std::string& path) {
  const std::string bytes = read_graph_file_bytes(path);
  auto state = std::make_unique<State>();
  state->path = path;
  state->as_read = std::make_shared<const GraphMessage>(parse_vetted_graph(bytes, path));
  // Vetting reads the graph without changing it: the file's bytes are what is imported.
  state->graph.import(bytes, "", "Cannot import the graph in " + path, "Cannot parse the graph in " + path);
  return std::unique_ptr<TrainingGraph>(new TrainingGraph(std::move(state)));
}

GraphTensor TrainingGraph::tensor(const std::string& name) const {
  // A bare node name means its output 0; a second colon is not part of any tensor name.
  const TensorNameParts parts = split_tensor_name(name);
  int index = 0;
  if (parts.index_text) {
    const std::optional<int> parsed = parts.rest ? std::nullopt : parse_output_index(*parts.index_text);
    if (!parsed) throw WorkerError("'" + name + "' is not a tensor name of the form <node>:<index>");
    index = *parsed;
  }
  TF_Operation* operation = state_->graph.find(parts.node);
  if (operation == nullptr) throw WorkerError("The graph in " + state_->path + " has no tensor " + name);
  const int outputs = TF_OperationNumOutputs(operation);
  if (index < 0 || index >= outputs) {
    throw WorkerError("The graph in " + state_->path + " has no tensor " + name + " (node " + parts.node + " has " +
                      std::to_string(outputs) + " outputs)");
  }
  return GraphTensor(this, operation, index, parts.node + ":" + std::to_string(index));
}

}  // namespace mlworker::tf
