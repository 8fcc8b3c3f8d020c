// Reading GraphDefs in tests, on our own messages alone: for the tests of src/tf/, both
// those that run graphs through TensorFlow and those that only read and write messages.
#pragma once

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/failure.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf::testing {

inline tfproto::GraphDef parse_graph(const std::string& bytes) {
  tfproto::GraphDef graph;
  if (!graph.ParseFromString(bytes)) throw WorkerError("not a GraphDef");
  return graph;
}

inline const tfproto::NodeDef& node_named(const tfproto::GraphDef& graph, const std::string& name) {
  for (const auto& node : graph.node()) {
    if (node.name() == name) return node;
  }
  throw WorkerError("no node " + name);
}

// The float values of the Const node `name`, written either way the library writes
// them: as tensor_content, or one float_val for a single value or a fill.
inline std::vector<float> constant_values(const tfproto::GraphDef& graph, const std::string& name) {
  const tfproto::NodeDef& node = node_named(graph, name);
  if (node.op() != "Const") throw WorkerError(name + " is a " + node.op() + ", not a Const");
  const tfproto::TensorProto& tensor = node.attr().at("value").tensor();
  if (tensor.dtype() != tfproto::DT_FLOAT) throw WorkerError(name + " is not float");
  std::size_t count = 1;
  for (const auto& dim : tensor.tensor_shape().dim()) count *= static_cast<std::size_t>(dim.size());
  if (!tensor.tensor_content().empty()) {
    std::vector<float> values(tensor.tensor_content().size() / sizeof(float));
    std::memcpy(values.data(), tensor.tensor_content().data(), values.size() * sizeof(float));
    return values;
  }
  std::vector<float> values(tensor.float_val().begin(), tensor.float_val().end());
  if (values.size() == 1 && count > 1) values.resize(count, values[0]);
  return values;
}

// The names of the graph's nodes, in its order.
inline std::vector<std::string> node_names(const tfproto::GraphDef& graph) {
  std::vector<std::string> names;
  for (const auto& node : graph.node()) names.push_back(node.name());
  return names;
}

// `actual` holds the nodes of `expected`, in its order, each equal field for field, and
// the same versions and function library; `expected_as` names what `expected` is.
inline void expect_same_graph(const tfproto::GraphDef& actual, const tfproto::GraphDef& expected,
                              const std::string& expected_as) {
  ASSERT_EQ(node_names(actual), node_names(expected));
  using google::protobuf::util::MessageDifferencer;
  for (int i = 0; i < expected.node_size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(actual.node(i), expected.node(i)))
        << actual.node(i).DebugString() << "\nwhere " << expected_as << " has\n"
        << expected.node(i).DebugString();
  }
  EXPECT_TRUE(MessageDifferencer::Equals(actual.versions(), expected.versions()));
  EXPECT_TRUE(MessageDifferencer::Equals(actual.library(), expected.library()));
}

}  // namespace mlworker::tf::testing
