/*
 * Checks both halves of the golden text: the lines written for a graph, and the report of where
 * two texts differ. The first test builds a GraphDef in memory and reads it back through
 * graph_text; the second compares one fixed recording with several runs written by hand. The
 * recording begins with a comment line, which the line numbers in the expected messages count.
 */
#include "support/golden_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tf/proto/graph.pb.h"

namespace mlworker::testing {
namespace {

TEST(GoldenText, AConstantsValuesReadBackToTheSameBitsAndALongBlockIsDigested) {
  tfproto::GraphDef graph;
  tfproto::NodeDef& node = *graph.add_node();
  node.set_name("weights");
  node.set_op("Const");
  node.add_input("^init");
  tfproto::TensorProto& tensor = *(*node.mutable_attr())["value"].mutable_tensor();
  tensor.set_dtype(tfproto::DT_FLOAT);
  tensor.mutable_tensor_shape()->add_dim()->set_size(3);
  // Values that a careless text form would lose: 0.1 has no exact binary form, -0 differs from 0
  // in its sign bit alone, and the last is the smallest positive float, written 1e-45.
  const float values[3] = {0.1f, -0.0f, std::numeric_limits<float>::denorm_min()};
  std::string content(sizeof values, '\0');
  std::memcpy(content.data(), values, sizeof values);
  tensor.set_tensor_content(content);
  (*node.mutable_attr())["dtype"].set_type(tfproto::DT_FLOAT);
  tfproto::NodeDef& long_one = *graph.add_node();
  long_one.set_name("long");
  long_one.set_op("Const");
  auto& float_val = *(*long_one.mutable_attr())["value"].mutable_tensor()->mutable_float_val();
  // The <= adds the numbers 0 to 4096, which is 4097 values, one more than is written out.
  for (std::size_t i = 0; i <= kValuesWrittenOut; ++i) float_val.Add(static_cast<float>(i));

  const std::vector<std::string> lines = graph_text(graph.SerializeAsString());
  // Stops the test here if lines are missing, since indexes 12 and 13 are read below.
  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 8),
            (std::vector<std::string>{"node weights", "  op Const", "  input ^init", "  attr dtype type DT_FLOAT",
                                      "  attr value tensor", "    DT_FLOAT [3] version_number 0",
                                      "    tensor_content 3 values", "      [0] 0.1 -0 1e-45"}));
  EXPECT_EQ(lines[12], "    float_val 4097 values");
  // Only the start is compared, so the digest itself is not pinned.
  EXPECT_EQ(lines[13].rfind("      4097 values, sha256 ", 0), 0u) << lines[13];
}

TEST(GoldenText, TheFirstDifferenceIsNamedWithWhereItStands) {
  const std::vector<std::string> recorded = {
      "# recorded today", "node a", "  attr value tensor", "    tensor_content 10 values", "      [0] 1 2 3 4 5 6 7 8",
      "      [8] 9 10",   "node b"};
  struct Case {
    std::vector<std::string> now;
    std::optional<std::string> difference;
  };
  // In turn: a comment is added, a value changes, a whole line changes, the run is longer, the run
  // is shorter.
  const Case cases[] = {
      {{"node a", "  attr value tensor", "    tensor_content 10 values", "      [0] 1 2 3 4 5 6 7 8", "      [8] 9 10",
        "# another comment", "node b"},
       std::nullopt},
      {{"node a", "  attr value tensor", "    tensor_content 10 values", "      [0] 1 2 3 4 5 6 7 8",
        "      [8] 9 10.000001", "node b"},
       "at recorded line 6 (in node a / attr value tensor / tensor_content 10 values): value [9] was 10, is now "
       "10.000001"},
      {{"node a", "  attr value list"},
       "at recorded line 3 (in node a): was `  attr value tensor`, is now `  attr value list`"},
      {{"node a", "  attr value tensor", "    tensor_content 10 values", "      [0] 1 2 3 4 5 6 7 8", "      [8] 9 10",
        "node b", "node c"},
       "at recorded line 8: the recording ends, the run goes on with `node c`"},
      {{"node a"}, "at recorded line 3 (in node a): the run ends, the recording goes on with `  attr value tensor`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_difference(recorded, c.now), c.difference) << c.now.back();
  }
}

}  // namespace
}  // namespace mlworker::testing
