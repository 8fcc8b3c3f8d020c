#include "tf/message_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure_text.h"
#include "tensorflow/core/framework/graph.pb.h"

namespace mlworker::tf {
namespace {

using mlworker::testing::failure_of;

tensorflow::GraphDef small_graph() {
  tensorflow::GraphDef graph;
  graph.add_node()->set_name("final_result");
  graph.mutable_node(0)->set_op("Identity");
  return graph;
}

TEST(MessageBytes, AMessageReadsBackAsItWas) {
  tensorflow::GraphDef read;
  ASSERT_TRUE(read.ParseFromString(message_bytes(small_graph(), "the trained graph")));
  EXPECT_EQ(read.node(0).name(), "final_result");
}

// Past 2 GiB the library answers false, or true with no bytes: neither may pass as a graph.
TEST(MessageBytes, ASerializationThatFailsOrWritesTooLittleIsAFailure) {
  const tensorflow::GraphDef graph = small_graph();
  const std::string expected =
      "Cannot serialise the trained graph (" + std::to_string(graph.ByteSizeLong()) + " bytes)";
  const Serializer failing = [](const google::protobuf::MessageLite&, std::string&) { return false; };
  const Serializer writing_nothing = [](const google::protobuf::MessageLite&, std::string& bytes) {
    bytes.clear();
    return true;
  };
  for (const Serializer& serializer : {failing, writing_nothing}) {
    EXPECT_EQ(failure_of([&] { message_bytes(graph, "the trained graph", serializer); }), expected);
  }
}

}  // namespace
}  // namespace mlworker::tf
