// Our types over TensorFlow's C interface: tensors hold what they are given, graphs
// import and build under the names given, sessions run them, and the library's failures
// reach us with their text. Runs past their limit: session_run_test.cc.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "support/failure_text.h"
#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/operation_builder.h"
#include "tf/session_config.h"
#include "tf/session_run.h"
#include "tf/stand_ins/stand_in_models.h"
#include "tf/tensor.h"

namespace mlworker::tf {
namespace {

using mlworker::testing::failure_of;

// A graph input with no value of its own: a run that fetches anything computed from it has to feed
// it, or the library fails the run, as the unfed run at the end of
// BuildsOperationsUnderTheirNamesAndRunsThem shows.
TF_Output placeholder(Graph& graph, const std::string& name, TF_DataType type, const std::vector<std::int64_t>& shape) {
  return OperationBuilder(graph, "Placeholder", name)
      .type_attr("dtype", type)
      .shape_attr("shape", shape)
      .finish_output();
}

// The values go through Tensor::of_floats, which throws unless the shape holds exactly as many of
// them: {2} takes two values.
TF_Output constant(Graph& graph, const std::string& name, const std::vector<std::int64_t>& shape,
                   const std::vector<float>& values) {
  return OperationBuilder(graph, "Const", name)
      .type_attr("dtype", TF_FLOAT)
      .tensor_attr("value", Tensor::of_floats(shape, values))
      .finish_output();
}

// A failed run throws here as a WorkerError starting with "run: ", so a test that gets past this
// call has its outputs. The feeds are taken by value and moved on because a Tensor cannot be
// copied.
std::vector<Tensor> run(Session& session, std::vector<Feed> feeds, const std::vector<TF_Output>& fetches,
                        const std::string& what = "the test graph") {
  std::vector<Tensor> outputs;
  run_within_limit(session, std::move(feeds), fetches, {}, &outputs, std::chrono::minutes(1), what).check("run");
  return outputs;
}

TEST(LibraryTensor, HoldsItsValuesAndShape) {
  const Tensor copied = Tensor::of_floats({2, 3}, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(copied.type(), TF_FLOAT);
  EXPECT_EQ(copied.shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(copied.float_values("x"), (std::vector<float>{1, 2, 3, 4, 5, 6}));

  // The length is given because a string built from the literal alone would stop at the NUL: two
  // bytes before it, the NUL itself and 17 characters after it make 20.
  const std::string jpeg("\xff\xd8\0 bytes with a NUL", 20);
  EXPECT_EQ(Tensor::of_string(jpeg).string_value("the image"), jpeg);

  // The shape holds 1 * 4 * 4 * 3 = 48 values, and 12 are given.
  EXPECT_EQ(failure_of([] {
              Tensor::of_floats({1, 4, 4, 3}, std::vector<float>(12));
            }),
            "A tensor of [1,4,4,3] cannot hold 12 values");
  EXPECT_EQ(failure_of([&] { copied.string_value("the output"); }), "the output is not a string");
  EXPECT_EQ(failure_of([] { Tensor::of_string("x").float_values("the output"); }), "the output is not float");
}

TEST(LibraryTensor, BorrowsAlignedValuesWhereTheyStand) {
  FeedValues aligned = {1, 2, 3, 4};
  const Tensor borrowed = Tensor::borrowing_floats({4}, aligned.data(), aligned.size());
  // The same address on both sides shows that nothing was copied, which holds only while the
  // values start on the library's alignment.
  EXPECT_EQ(borrowed.data(), aligned.data());
  // A write made after the tensor exists shows through it, so the tensor shares this memory.
  aligned[0] = 7;
  EXPECT_EQ(borrowed.float_values("x")[0], 7);

  // Off the library's alignment it takes a copy, with the same values.
  const Tensor copied = Tensor::borrowing_floats({3}, aligned.data() + 1, 3);
  // One float further on is four bytes past an aligned address. The copy is taken after the write
  // above, but the 7 stands in element 0, so the tensor holds 2, 3, 4.
  EXPECT_NE(copied.data(), aligned.data() + 1);
  EXPECT_EQ(copied.float_values("x"), (std::vector<float>{2, 3, 4}));
}

TEST(LibraryGraph, ImportsUnderThePrefixAndKnowsItsOperations) {
  TestClassifierSpec spec;
  spec.height = spec.width = 4;
  spec.outputs.resize(2);
  Graph graph;
  graph.import(make_test_classifier_graph(spec), "import", "Cannot import the classifier", "unreadable");
  // The bare name must be gone: an imported node answers only to its prefixed name.
  EXPECT_EQ(graph.find("Mul"), nullptr);
  ASSERT_NE(graph.find("import/Mul"), nullptr);
  // A name without an index means output 0, and tensor_name writes that index out.
  EXPECT_EQ(tensor_name(graph.output("import/final_result")), "import/final_result:0");
  EXPECT_EQ(graph.shape_of(graph.output("import/Mul:0")), (std::vector<std::int64_t>{1, 4, 4, 3}));
  EXPECT_EQ(graph.operations().front(), graph.find("import/Mul"));

  // An output the operation lacks, an index that is no number, a second index and an unknown
  // operation all fail alike, with the name quoted as it was asked for.
  for (const char* name : {"import/Mul:1", "import/Mul:x", "import/Mul:0:0", "nothing:0"}) {
    EXPECT_EQ(failure_of([&] { graph.output(name); }), std::string("The graph has no tensor '") + name + "'");
  }
  EXPECT_EQ(failure_of([&] { graph.operation("nothing"); }), "The graph has no operation 'nothing'");
  // Bytes that do not parse give the last argument alone as the failure, with no text from the
  // library added.
  EXPECT_EQ(failure_of([&] { graph.import("not a graph", "again", "Cannot import x", "unreadable"); }), "unreadable");
  // A GraphDef of one node, "n", of an operation nothing registers.
  const std::string unknown_operation("\x0a\x0d\x0a\x01n\x12\x08NoSuchOp", 15);
  // These bytes do parse, so the refusal comes from the library, and the third argument leads the
  // message. Only that beginning is compared, because the rest is the library's own wording.
  const std::string refused = failure_of([&] { graph.import(unknown_operation, "", "Cannot import x", "unreadable"); });
  EXPECT_EQ(refused.rfind("Cannot import x: ", 0), 0u) << refused;
}

TEST(LibraryGraph, BuildsOperationsUnderTheirNamesAndRunsThem) {
  Graph graph;
  const TF_Output x = placeholder(graph, "input_1/x", TF_FLOAT, {2});
  const TF_Output w = constant(graph, "layer/w", {2}, {0.5f, 3});
  const TF_Output product = OperationBuilder(graph, "Mul", "layer/product").input(x).input(w).finish_output();
  // The result's handle is not kept: later lines look the operation up by its name, as callers of
  // an imported graph must.
  OperationBuilder(graph, "Identity", "result").input(product).finish();
  EXPECT_EQ(graph.shape_of(graph.output("result")), (std::vector<std::int64_t>{2}));
  std::vector<std::string> names;
  for (TF_Operation* operation : graph.operations()) names.push_back(TF_OperationName(operation));
  // Operations are listed in the order they were added. The list is read before the next step,
  // which adds the placeholder "ints" to the same graph.
  EXPECT_EQ(names, (std::vector<std::string>{"input_1/x", "layer/w", "layer/product", "result"}));

  // Mul wants both inputs of one type, and here a float meets an int32. The placeholder is valid,
  // so only the Mul is refused.
  const std::string wrong = failure_of([&] {
    OperationBuilder(graph, "Mul", "wrong").input(x).input(placeholder(graph, "ints", TF_INT32, {2})).finish();
  });
  EXPECT_EQ(wrong.rfind("Cannot add the operation wrong: ", 0), 0u) << wrong;

  Session session(graph, SessionConfig{}, "the test graph");
  std::vector<Feed> feeds;
  feeds.push_back({x, Tensor::of_floats({2}, {4, 5})});
  // Element by element, 4 * 0.5 = 2 and 5 * 3 = 15.
  EXPECT_EQ(run(session, std::move(feeds), {graph.output("result")})[0].float_values("result"),
            (std::vector<float>{2, 15}));

  // The library's text of a failed run reaches the caller.
  std::vector<Tensor> outputs;
  // Called directly and not through run(), which would throw: the test needs the status itself to
  // look at its code. The input x is left without a value.
  const LibraryStatus unfed =
      run_within_limit(session, {}, {graph.output("result")}, {}, &outputs, std::chrono::minutes(1), "the graph");
  EXPECT_EQ(unfed.code(), TF_INVALID_ARGUMENT);
  // The library's text names the placeholder that was not fed, so finding that name shows the text
  // came through check().
  EXPECT_NE(failure_of([&] { unfed.check("Cannot run"); }).find("input_1/x"), std::string::npos);
}

// The bytes the library reads as its ConfigProto and RunOptions, spelled out from
// TensorFlow's field numbers (config.proto): ConfigProto intra_op_parallelism_threads 2,
// inter_op_parallelism_threads 5, graph_options 10; GraphOptions place_pruned_graph 6,
// rewrite_options 10; RewriterConfig disable_meta_optimizer 19; RunOptions
// timeout_in_ms 2, inter_op_thread_pool 3. The library takes them as a session's
// configuration.
TEST(SessionConfig, IsWrittenInTheLibrarysFieldsAndTakenByIt) {
  // The bytes are taken as int and cast one at a time, since values above 127 in a braced list of
  // char would be a narrowing error where char is signed.
  const auto bytes = [](std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) text.push_back(static_cast<char>(value));
    return text;
  };
  SessionConfig config;
  config.prune_each_run = true;
  config.run_as_built = true;
  config.intra_op_threads = 3;
  config.inter_op_threads = 2;
  // The lengths nest: 7 counts the bytes for pruning and the whole rewriter message after them,
  // and 3 counts the bytes inside that message. A setting added to either one changes these counts
  // too.
  EXPECT_EQ(config_bytes(config), bytes({0x10, 3, 0x28, 2, 0x52, 7, 0x30, 1, 0x52, 3, 0x98, 0x01, 1}));
  // Settings left at their defaults are not written, so the library's own defaults apply.
  EXPECT_EQ(config_bytes(SessionConfig{}), "");
  for (const SessionConfig& taken : {config, SessionConfig{}}) {
    Graph graph;
    EXPECT_NO_THROW(Session(graph, taken, "Cannot start"));
  }

  // Two seconds are written as 2000 milliseconds, in two varint bytes: 0xd0 gives 80 and 0x0f
  // gives 15 * 128 = 1920. The pool is -1, and protobuf writes a negative int32 in ten bytes.
  EXPECT_EQ(run_options_bytes(std::chrono::seconds(2), RunScheduling::calling_thread),
            bytes({0x10, 0xd0, 0x0f, 0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
  EXPECT_EQ(run_options_bytes(std::chrono::milliseconds(0), RunScheduling::inter_op_pool), bytes({0x10, 1}))
      << "zero would be no limit at all; pool 0 is the session's own";
}

}  // namespace
}  // namespace mlworker::tf
