#include "tf/graph_message.h"

#include <deque>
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

std::string GraphMessage::bytes(const std::string& what) const { return message_bytes(*def_, what); }

GraphMessage::GraphMessage(std::unique_ptr<tfproto::GraphDef> def) : def_(std::move(def)) {}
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
    if (name == input) return false;
    const auto node = nodes.find(name);
    if (node == nodes.end()) continue;
    for (const std::string& node_input : node->second->input()) {
      const NodeInput source = read_node_input(node_input);
      if (source.output == cut) continue;
      if (seen.insert(source.node).second) pending.push_back(source.node);
    }
  }
  return true;
}

}  // namespace mlworker::tf
