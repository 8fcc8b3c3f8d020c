#include "tf/message_bytes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure_text.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf {
namespace {

using mlworker::testing::failure_of;

tfproto::GraphDef small_graph() {
  tfproto::GraphDef graph;
  graph.add_node()->set_name("final_result");
  graph.mutable_node(0)->set_op("Identity");
  return graph;
}

TEST(MessageBytes, AMessageReadsBackAsItWas) {
  tfproto::GraphDef read;
  ASSERT_TRUE(read.ParseFromString(message_bytes(small_graph(), "the trained graph")));
  EXPECT_EQ(read.node(0).name(), "final_result");
}

// Past 2 GiB the library answers false, or true with no bytes: neither may pass as a graph.
TEST(MessageBytes, ASerializationThatFailsOrWritesTooLittleIsAFailure) {
  const tfproto::GraphDef graph = small_graph();
  const std::string expected =
      "Cannot serialise the trained graph (" + std::to_string(graph.ByteSizeLong()) + " bytes)";
  using GraphSerializer = Serializer<tfproto::GraphDef>;
  const GraphSerializer failing = [](const tfproto::GraphDef&, std::string&) { return false; };
  const GraphSerializer writing_nothing = [](const tfproto::GraphDef&, std::string& bytes) {
    bytes.clear();
    return true;
  };
  for (const GraphSerializer& serializer : {failing, writing_nothing}) {
    EXPECT_EQ(failure_of([&] { message_bytes(graph, "the trained graph", serializer); }), expected);
  }
}

}  // namespace
}  // namespace mlworker::tf
