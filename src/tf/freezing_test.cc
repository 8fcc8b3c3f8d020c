#include "tf/freezing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "common/files.h"
#include "google/protobuf/text_format.h"
#include "google/protobuf/util/message_differencer.h"
#include "support/failure_text.h"
#include "support/graph_messages.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf {
namespace {

using mlworker::testing::failure_of;
using namespace mlworker::tf::testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Messages cross into the message library as bytes: it has a protobuf of its own.
GraphMessage message_of(const tfproto::GraphDef& graph) {
  return GraphMessage::parse(graph.SerializeAsString(), "test");
}

tfproto::GraphDef read_back(const GraphMessage& graph) {
  tfproto::GraphDef read;
  EXPECT_TRUE(read.ParseFromString(graph.bytes("the frozen graph")));
  return read;
}

tfproto::GraphDef graph_from_text(const std::string& text) {
  tfproto::GraphDef graph;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &graph)) << text;
  return graph;
}

TensorMessage floats(const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
  constexpr int kFloat = 1;
  return TensorMessage::of_content(
      kFloat, dims, std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

// The values of named variables, recording what it was asked.
struct FixedValues {
  std::map<std::string, std::vector<float>> values;
  std::vector<std::vector<std::string>> asked;

  VariableValues callable() {
    return [this](const std::vector<std::string>& variables) {
      asked.push_back(variables);
      std::vector<TensorMessage> read;
      for (const std::string& name : variables) {
        const std::vector<float>& value = values.at(name);
        read.push_back(floats({static_cast<std::int64_t>(value.size())}, value));
      }
      return read;
    };
  }
};

// v is read through v/read; out = v/read * c and waits for the NoOp ready, w is a variable
// only an assignment on the side reads.
const char kReadGraph[] = R"(
  node { name: "v" op: "VariableV2" attr { key: "dtype" value { type: DT_FLOAT } } }
  node { name: "v/initial" op: "Const" }
  node { name: "v/Assign" op: "Assign" input: "v" input: "v/initial" }
  node { name: "v/read" op: "Identity" input: "v" }
  node { name: "ready" op: "NoOp" }
  node { name: "c" op: "Const" }
  node { name: "out" op: "Mul" input: "v/read" input: "c" input: "^ready" device: "/cpu:0" }
  node { name: "w" op: "VariableV2" }
  node { name: "update" op: "AssignAdd" input: "w" input: "c" }
  node { name: "unrelated" op: "Const" }
  versions { producer: 27 min_consumer: 12 }
  library { function { signature { name: "f" } } }
)";

TEST(FreezeGraph, KeepsWhatTheOutputNeedsInOrderWithVariablesAsTheirValues) {
  FixedValues values{{{"v", {3, 4}}, {"w", {9}}}, {}};
  const tfproto::GraphDef graph = graph_from_text(kReadGraph);
  const tfproto::GraphDef frozen = read_back(freeze_graph(message_of(graph), "out", values.callable()));

  EXPECT_THAT(node_names(frozen), ElementsAre("v", "v/read", "ready", "c", "out"));
  EXPECT_THAT(values.asked, ElementsAre(ElementsAre("v")));
  const tfproto::NodeDef& v = node_named(frozen, "v");
  EXPECT_EQ(v.op(), "Const");
  EXPECT_TRUE(v.input().empty());
  EXPECT_EQ(v.attr().at("dtype").type(), tfproto::DT_FLOAT);
  EXPECT_THAT(v.attr().at("value").tensor().tensor_shape().dim(0).size(), 2);
  EXPECT_THAT(constant_values(frozen, "v"), ElementsAre(3.0f, 4.0f));
  // What is not a variable is kept as it was, control inputs of other nodes included.
  for (const char* kept : {"v/read", "ready", "c", "out"}) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(node_named(frozen, kept), node_named(graph, kept)))
        << kept;
  }
  EXPECT_EQ(frozen.versions().producer(), 27);
  EXPECT_EQ(frozen.library().function(0).signature().name(), "f");

  // A graph without variables on the way asks for no values.
  FixedValues none{{}, {}};
  EXPECT_THAT(node_names(read_back(freeze_graph(message_of(graph), "c", none.callable()))), ElementsAre("c"));
  EXPECT_TRUE(none.asked.empty());
}

TEST(FreezeGraph, ReadsTheVariableAnAssignmentWritesAndDropsWaitsForAssignments) {
  // out = AssignAdd(v, step) * c after the Assign of w: an update on the data path; out2
  // reads an assignment of an assignment's output, which writes the same variable.
  const tfproto::GraphDef graph = graph_from_text(R"(
    node { name: "v" op: "VariableV2" }
    node { name: "w" op: "VariableV2" }
    node { name: "w/initial" op: "Const" }
    node { name: "w/Assign" op: "Assign" input: "w" input: "w/initial" }
    node { name: "step" op: "Const" }
    node { name: "update" op: "AssignAdd" input: "v" input: "step" }
    node { name: "again" op: "AssignSub" input: "update:0" input: "step" }
    node { name: "c" op: "Const" }
    node { name: "out" op: "Mul" input: "update" input: "c" input: "^w/Assign" }
    node { name: "out2" op: "Add" input: "again" input: "c" }
  )");
  struct Case {
    std::string output;
    std::vector<std::string> nodes;
    std::vector<std::string> inputs;
  };
  for (const Case& c : {Case{"out", {"v", "c", "out"}, {"v", "c"}}, Case{"out2", {"v", "c", "out2"}, {"v", "c"}}}) {
    SCOPED_TRACE(c.output);
    FixedValues values{{{"v", {4, 5}}, {"w", {1}}}, {}};
    const tfproto::GraphDef frozen = read_back(freeze_graph(message_of(graph), c.output, values.callable()));
    EXPECT_THAT(node_names(frozen), ElementsAreArray(c.nodes));
    EXPECT_THAT(node_named(frozen, c.output).input(), ElementsAreArray(c.inputs));
    EXPECT_THAT(constant_values(frozen, "v"), ElementsAre(4.0f, 5.0f));
  }
}

TEST(FreezeGraph, FailsWithTheTextsOfAGraphItCannotFreeze) {
  const GraphMessage graph = message_of(graph_from_text(kReadGraph));
  FixedValues values{{{"v", {3, 4}}}, {}};
  const GraphMessage writes_nothing = message_of(graph_from_text(R"(
    node { name: "c" op: "Const" }
    node { name: "set" op: "Assign" input: "^c" }
    node { name: "out" op: "Identity" input: "set" }
  )"));
  const GraphMessage reads_missing =
      message_of(graph_from_text(R"(node { name: "out" op: "Identity" input: "gone:0" })"));
  const VariableValues failing = [](const std::vector<std::string>&) -> std::vector<TensorMessage> {
    throw WorkerError("Timed out running the variables' read for freezing");
  };
  const VariableValues too_few = [](const std::vector<std::string>&) { return std::vector<TensorMessage>{}; };

  EXPECT_EQ(failure_of([&] { freeze_graph(graph, "missing", values.callable()); }),
            "Cannot freeze the graph: it has no node missing");
  EXPECT_EQ(failure_of([&] { freeze_graph(writes_nothing, "out", values.callable()); }),
            "Cannot freeze the graph: assignment set writes no variable");
  EXPECT_EQ(failure_of([&] { freeze_graph(reads_missing, "out", values.callable()); }),
            "Cannot freeze the graph: node out reads a missing node gone");
  EXPECT_EQ(failure_of([&] { freeze_graph(graph, "out", failing); }),
            "Cannot read the variables to freeze the graph: Timed out running the variables' read for freezing");
  EXPECT_EQ(failure_of([&] { freeze_graph(graph, "out", too_few); }),
            "Cannot read the variables to freeze the graph: 0 values for 1 variables");
}

// Graphs, their variables' values and what the freeze gave for them before it worked on
// our messages (tests/data/freezing/): a graph of assignments, and the training graph of
// a quantised layer after three steps and an evaluation.
TEST(FreezeGraph, GivesWhatItGaveOnTensorFlowsMessages) {
  const std::filesystem::path data = MLWORKER_TEST_DATA "/freezing";
  struct Case {
    std::string name;
    std::string output;
  };
  for (const Case& c : {Case{"assignments", "both"}, Case{"quantised", "final_result"}}) {
    SCOPED_TRACE(c.name);
    tfproto::GraphDef recorded_values;
    ASSERT_TRUE(recorded_values.ParseFromString(read_file_bytes((data / (c.name + "_values.pb")).string())));
    std::map<std::string, std::string> value_bytes;
    for (const auto& node : recorded_values.node())
      value_bytes[node.name()] = node.attr().at("value").tensor().SerializeAsString();
    const VariableValues values = [&](const std::vector<std::string>& variables) {
      std::vector<TensorMessage> read;
      for (const std::string& name : variables) read.push_back(TensorMessage::parse(value_bytes.at(name), name));
      return read;
    };

    const GraphMessage graph = GraphMessage::parse(read_file_bytes((data / (c.name + "_graph.pb")).string()), c.name);
    const tfproto::GraphDef frozen = read_back(freeze_graph(graph, c.output, values));
    tfproto::GraphDef expected;
    ASSERT_TRUE(expected.ParseFromString(read_file_bytes((data / (c.name + "_frozen.pb")).string())));
    expect_same_graph(frozen, expected, "the freeze recorded from TensorFlow's messages");
  }
}

}  // namespace
}  // namespace mlworker::tf
