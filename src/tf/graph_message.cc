#include "tf/graph_message.h"

#include "common/failure.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf {

GraphMessage GraphMessage::parse(const std::string& bytes, const std::string& path) {
  auto def = std::make_unique<tfproto::GraphDef>();
  if (!def->ParseFromString(bytes)) throw WorkerError("Cannot parse the graph in " + path);
  return GraphMessage(std::move(def));
}

GraphMessage::GraphMessage(std::unique_ptr<tfproto::GraphDef> def) : def_(std::move(def)) {}
GraphMessage::GraphMessage(GraphMessage&&) noexcept = default;
GraphMessage& GraphMessage::operator=(GraphMessage&&) noexcept = default;
GraphMessage::~GraphMessage() = default;

}  // namespace mlworker::tf
