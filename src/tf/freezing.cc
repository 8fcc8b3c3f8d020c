#include "tf/freezing.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/failure.h"
#include "tf/proto/graph.pb.h"
#include "tf/proto/tensor.pb.h"

namespace mlworker::tf {
namespace {

bool is_variable(const tfproto::NodeDef& node) { return node.op() == "VariableV2" || node.op() == "Variable"; }

bool is_assignment(const tfproto::NodeDef& node) {
  return node.op() == "Assign" || node.op() == "AssignAdd" || node.op() == "AssignSub";
}

// "^node" (a control input), "node:1" and "node" all name the node "node".
std::string input_node_name(const std::string& input) {
  const std::size_t start = !input.empty() && input[0] == '^' ? 1 : 0;
  return input.substr(start, input.find(':') - start);
}

// The nodes of a graph by name, and what a node's inputs become when it is frozen.
class FrozenInputs {
 public:
  explicit FrozenInputs(const tfproto::GraphDef& graph) {
    for (const tfproto::NodeDef& node : graph.node()) by_name_[node.name()] = &node;
  }

  const tfproto::NodeDef* find(const std::string& name) const {
    const auto found = by_name_.find(name);
    return found == by_name_.end() ? nullptr : found->second;
  }

  // The inputs of `node` as the frozen graph has them. The output of an assignment is
  // the variable it writes, after the write; frozen, nothing is written, so a read of it
  // reads that variable (input 0 of the assignment, followed through assignments of
  // assignments), and waiting for an assignment waits for nothing.
  std::vector<std::string> of(const tfproto::NodeDef& node) const {
    std::vector<std::string> inputs;
    for (const std::string& input : node.input()) {
      const tfproto::NodeDef* assignment = written_by(input);
      if (!assignment) {
        inputs.push_back(input);
        continue;
      }
      if (input[0] == '^') continue;
      std::string read = input;
      for (std::size_t hops = 0; assignment; assignment = written_by(read), ++hops) {
        if (assignment->input_size() == 0 || assignment->input(0).empty() || assignment->input(0)[0] == '^' ||
            hops == by_name_.size()) {
          throw WorkerError("Cannot freeze the graph: assignment " + assignment->name() + " writes no variable");
        }
        read = assignment->input(0);
      }
      inputs.push_back(read);
    }
    return inputs;
  }

 private:
  // The assignment whose output `input` reads, or null.
  const tfproto::NodeDef* written_by(const std::string& input) const {
    if (input.empty()) return nullptr;
    const tfproto::NodeDef* node = find(input_node_name(input));
    return node && is_assignment(*node) ? node : nullptr;
  }

  std::unordered_map<std::string, const tfproto::NodeDef*> by_name_;
};

std::unordered_set<std::string> nodes_needed_by(const FrozenInputs& inputs, const std::string& output_node) {
  const tfproto::NodeDef* output = inputs.find(output_node);
  if (!output) throw WorkerError("Cannot freeze the graph: it has no node " + output_node);

  std::unordered_set<std::string> needed = {output_node};
  std::vector<const tfproto::NodeDef*> pending = {output};
  while (!pending.empty()) {
    const tfproto::NodeDef* node = pending.back();
    pending.pop_back();
    for (const std::string& input : inputs.of(*node)) {
      const std::string name = input_node_name(input);
      const tfproto::NodeDef* found = inputs.find(name);
      if (!found) throw WorkerError("Cannot freeze the graph: node " + node->name() + " reads a missing node " + name);
      if (needed.insert(name).second) pending.push_back(found);
    }
  }
  return needed;
}

// Asked once for all the variables, so that the caller reads them in one run.
std::vector<TensorMessage> values_of(const std::vector<std::string>& variables, const VariableValues& values) {
  if (variables.empty()) return {};
  std::vector<TensorMessage> read;
  try {
    read = values(variables);
  } catch (const WorkerError& e) {
    throw WorkerError(std::string("Cannot read the variables to freeze the graph: ") + e.what(), e.where());
  }
  if (read.size() != variables.size()) {
    throw WorkerError(fmt::format("Cannot read the variables to freeze the graph: {} values for {} variables",
                                  read.size(), variables.size()));
  }
  return read;
}

}  // namespace

GraphMessage freeze_graph(GraphMessage&& message, const std::string& output_node, const VariableValues& values) {
  tfproto::GraphDef& graph = message.mutable_def();
  const FrozenInputs inputs(graph);
  const std::unordered_set<std::string> needed = nodes_needed_by(inputs, output_node);

  // What changes, worked out while every node is still in place: the nodes kept are then
  // moved, not copied (their constants can be most of a network's bytes).
  std::vector<std::string> variables;
  std::unordered_map<int, std::vector<std::string>> changed_inputs;  // by position in the graph
  for (int i = 0; i < graph.node_size(); ++i) {
    const tfproto::NodeDef& node = graph.node(i);
    if (!needed.count(node.name())) continue;
    if (is_variable(node)) {
      variables.push_back(node.name());
      continue;
    }
    std::vector<std::string> frozen_inputs = inputs.of(node);
    if (!std::equal(frozen_inputs.begin(), frozen_inputs.end(), node.input().begin(), node.input().end())) {
      changed_inputs.emplace(i, std::move(frozen_inputs));
    }
  }
  const std::vector<TensorMessage> read = values_of(variables, values);

  auto frozen = std::make_unique<tfproto::GraphDef>();
  frozen->mutable_versions()->Swap(graph.mutable_versions());
  frozen->mutable_library()->Swap(graph.mutable_library());
  std::size_t next_value = 0;
  for (int i = 0; i < graph.node_size(); ++i) {
    tfproto::NodeDef& node = *graph.mutable_node(i);
    if (!needed.count(node.name())) continue;
    tfproto::NodeDef* kept = frozen->add_node();
    if (!is_variable(node)) {
      kept->Swap(&node);
      const auto changed = changed_inputs.find(i);
      if (changed != changed_inputs.end()) {
        kept->clear_input();
        for (const std::string& input : changed->second) kept->add_input(input);
      }
      continue;
    }
    const tfproto::TensorProto& value = read[next_value++].proto();
    kept->set_name(node.name());
    kept->set_op("Const");
    (*kept->mutable_attr())["dtype"].set_type(value.dtype());
    *(*kept->mutable_attr())["value"].mutable_tensor() = value;
  }
  return GraphMessage::holding(std::move(frozen));
}

GraphMessage freeze_graph(const GraphMessage& graph, const std::string& output_node, const VariableValues& values) {
  return freeze_graph(GraphMessage::holding(std::make_unique<tfproto::GraphDef>(graph.def())), output_node, values);
}

}  // namespace mlworker::tf
