#include "tf/training_graph.h"

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tensorflow/cc/framework/scope.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/graph/algorithm.h"
#include "tensorflow/core/graph/graph.h"
#include "tf/graph_vetting.h"
#include "tf/status.h"
#include "tf/training_graph_state.h"
#include "tf/vetted_graph.h"

namespace mlworker::tf {

TrainingGraph::TrainingGraph(std::unique_ptr<State> state) : state_(std::move(state)) {}
TrainingGraph::~TrainingGraph() = default;

std::unique_ptr<TrainingGraph> TrainingGraph::import_base_network(const std::string& path) {
  VettedGraph vetted = read_vetted_graph(read_graph_file_bytes(path), path);
  auto state = std::make_unique<State>();
  state->path = path;
  state->as_read = std::move(vetted.message);
  tensorflow::Graph* graph = state->scope.graph();
  check_status(tensorflow::ImportGraphDef(tensorflow::ImportGraphDefOptions(), vetted.library_def, graph, nullptr),
               "Cannot import the graph in " + path);
  // The import infers shapes with a refiner of its own; the scope's refiner must learn
  // them too, inputs before the nodes that read them.
  std::vector<tensorflow::Node*> in_order;
  tensorflow::GetReversePostOrder(*graph, &in_order);
  for (tensorflow::Node* node : in_order) {
    if (node->IsOp())
      check_status(state->scope.DoShapeInference(node), "Cannot infer the shapes of the graph in " + path);
  }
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
  for (tensorflow::Node* node : state_->scope.graph()->op_nodes()) {
    if (node->name() != parts.node) continue;
    if (index < 0 || index >= node->num_outputs()) {
      throw WorkerError("The graph in " + state_->path + " has no tensor " + name + " (node " + parts.node + " has " +
                        std::to_string(node->num_outputs()) + " outputs)");
    }
    return GraphTensor(this, node, index, parts.node + ":" + std::to_string(index));
  }
  throw WorkerError("The graph in " + state_->path + " has no tensor " + name);
}

}  // namespace mlworker::tf
