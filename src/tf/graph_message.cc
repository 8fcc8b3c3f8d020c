/*
 * Holds a protobuf GraphDef, either parsed whole or put together from parts, and answers one
 * question about its structure. The part-wise methods write straight into the owned message. The
 * path check is a separate breadth-first search over node names, from the output back along the
 * inputs.
 */
#include "tf/graph_message.h"

#include <deque>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tf/message_bytes.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf {

GraphMessage GraphMessage::parse(const std::string& bytes, const std::string& path) {
  auto def = std::make_unique<tfproto::GraphDef>();
  if (!def->ParseFromString(bytes)) throw WorkerError("Cannot parse the graph in " + path);
  return GraphMessage(std::move(def));
}

GraphMessage GraphMessage::holding(std::unique_ptr<tfproto::GraphDef> def) { return GraphMessage(std::move(def)); }

GraphMessage GraphMessage::empty() { return GraphMessage(std::make_unique<tfproto::GraphDef>()); }

namespace {

// Parsed where they stand: a node's bytes can be a large constant's.
void parse_into(google::protobuf::MessageLite& message, std::string_view bytes, const std::string& what) {
  // ParseFromArray takes its size as an int, so the limit is tested before the cast could change
  // the value.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw WorkerError("Cannot parse " + what);
  }
}

}  // namespace

void GraphMessage::add_node(std::string_view node_def, const std::vector<std::string>& inputs,
                            const std::string& what) {
  // The node joins the graph before its bytes are parsed into it, so it is still there after a
  // throw.
  tfproto::NodeDef& node = *def_->add_node();
  parse_into(node, node_def, what);
  // Must follow the parse, which fills in the inputs from the bytes; otherwise the given ones
  // would be appended to those.
  node.clear_input();
  for (const std::string& input : inputs) node.add_input(input);
}

void GraphMessage::set_versions(std::string_view version_def, const std::string& what) {
  parse_into(*def_->mutable_versions(), version_def, what);
}

// Swapping avoids a copy, and leaves this graph's former library in the argument.
void GraphMessage::take_library(GraphMessage&& graph) { def_->mutable_library()->Swap(graph.def_->mutable_library()); }

std::string GraphMessage::bytes(const std::string& what) const { return message_bytes(*def_, what); }

GraphMessage::GraphMessage(std::unique_ptr<tfproto::GraphDef> def) : def_(std::move(def)) {}
// Defaulted here because the header only declares GraphDef, and unique_ptr needs the complete type
// to delete it.
GraphMessage::GraphMessage(GraphMessage&&) noexcept = default;
GraphMessage& GraphMessage::operator=(GraphMessage&&) noexcept = default;
GraphMessage::~GraphMessage() = default;

// Walks back from the output without crossing the cut: reaching the input means a path
// around it.
bool every_path_passes_through(const GraphMessage& graph, const std::string& input, const std::string& cut,
                               const std::string& output) {
  std::unordered_map<std::string, const tfproto::NodeDef*> nodes;
  for (const tfproto::NodeDef& node : graph.def().node()) nodes.emplace(node.name(), &node);
  std::unordered_set<std::string> seen = {output};
  std::deque<std::string> pending = {output};
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    // Tested on the output too, so an input equal to the output gives false whatever the cut is.
    if (name == input) return false;
    const auto node = nodes.find(name);
    // A name without a node ends its branch and does not count as a path.
    if (node == nodes.end()) continue;
    for (const std::string& node_input : node->second->input()) {
      const NodeInput source = read_node_input(node_input);
      // Compares the tensor, not the node: with the cut "pool:0", an input read as "pool:1" is
      // still followed into pool.
      if (source.output == cut) continue;
      if (seen.insert(source.node).second) pending.push_back(source.node);
    }
  }
  // Also the answer when no path joins input and output at all.
  return true;
}

}  // namespace mlworker::tf
