/*
 * Parses a graph, looks up each node's operation among the registered ones, erases the attributes
 * that merely repeat a default, and serializes what is left deterministically.
 */
#include "tf/default_attributes.h"

#include "common/failure.h"
#include "tf/deterministic_bytes.h"
#include "tf/proto/graph.pb.h"
#include "tf/proto/op_def.pb.h"
#include "tf/registered_operations.h"

namespace mlworker::tf {
namespace {

// Values compare as their deterministic bytes, as the library compares a default.
bool is_default(const tfproto::AttrValue& value, const tfproto::OpDef::AttrDef& definition) {
  // Checked first because an absent default would read as an empty value, which an empty attribute
  // would match.
  return definition.has_default_value() &&
         deterministic_bytes(value, "an attribute") == deterministic_bytes(definition.default_value(), "a default");
}

}  // namespace

std::string without_default_attributes(const std::string& graph, const std::string& what) {
  tfproto::GraphDef def;
  if (!def.ParseFromString(graph)) throw WorkerError("Cannot read " + what);
  for (tfproto::NodeDef& node : *def.mutable_node()) {
    const tfproto::OpDef* op = registered_operation(node.op());
    if (op == nullptr) continue;
    for (const tfproto::OpDef::AttrDef& definition : op->attr()) {
      // Walks the definition's attributes rather than the node's map, so erasing an entry does not
      // upset the loop.
      const auto value = node.attr().find(definition.name());
      if (value != node.attr().end() && is_default(value->second, definition))
        node.mutable_attr()->erase(definition.name());
    }
  }
  return deterministic_bytes(def, what);
}

}  // namespace mlworker::tf
