// The final layer trained on fake-quantised values (FinalLayerSpec::quantize_layer).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <utility>

#include "support/graph_runs.h"
#include "support/retrain_test_support.h"
#include "tf/model_graph.h"
#include "tf/proto/summary.pb.h"
#include "tf/retrain_session.h"
#include "tf/retrain_session_state.h"

namespace mlworker::tf {
namespace {

using ::testing::ElementsAre;
using namespace mlworker::tf::testing;
using mlworker::testing::TempDir;

const std::string kWeightsQuantize = "final_training_ops/weights/MovingAvgQuantize";
const std::string kBiasesQuantize = "final_training_ops/biases/MovingAvgQuantize";
const std::string kLogitsQuantize = "final_training_ops/Wx_plus_b/MovingAvgQuantize";
// Copies the three strings above, so it must stay below them: objects at namespace scope in one
// file are initialised in the order they are written.
const std::string kQuantizations[] = {kWeightsQuantize, kBiasesQuantize, kLogitsQuantize};

Tensor matrix(std::int64_t rows, std::int64_t columns, const std::vector<float>& values) {
  return floats_of({rows, columns}, values);
}

Tensor vector_of(const std::vector<float>& values) {
  return floats_of({static_cast<std::int64_t>(values.size())}, values);
}

// Scalars held by the session, read directly (a read of a range variable does not update it).
std::vector<float> read_scalars(RetrainSession& session, const std::vector<std::string>& tensors) {
  std::vector<float> values;
  for (const Tensor& t : RetrainSessionAccess::run(session, {}, tensors)) values.push_back(scalar_value_of(t));
  return values;
}

std::pair<float, float> range_of(RetrainSession& session, const std::string& quantization) {
  const std::vector<float> range = read_scalars(session, {quantization + "/min:0", quantization + "/max:0"});
  return {range[0], range[1]};
}

const std::string kSum = "final_training_ops/Wx_plus_b/add:0";  // the logits before their quantisation

// One feed by tensor name.
NamedFeeds feed(const std::string& name, Tensor value) {
  NamedFeeds feeds;
  feeds.emplace_back(name, std::move(value));
  return feeds;
}

// One run of the layer, fed `feeds` and the ground truth `truths`: the output, the loss
// and the merged summaries.
std::vector<Tensor> run_with(RetrainSession& session, NamedFeeds feeds, Tensor truths) {
  feeds.emplace_back("input/GroundTruthInput:0", std::move(truths));
  // Callers pick the results by position: 0 is the output, 1 the loss, 2 the serialised summaries.
  return RetrainSessionAccess::run(session, std::move(feeds),
                                   {"final_result:0", "cross_entropy/Mean:0", "Merge/MergeSummary:0"});
}

// Feeds of the weights' and the biases' reads and of the bottleneck input.
NamedFeeds parameters_and_input(Tensor weights, Tensor biases, Tensor bottlenecks) {
  // Feeding the reads replaces what the quantisations take in for this run and leaves the
  // variables themselves unchanged.
  NamedFeeds feeds = feed(kWeights + "/read:0", std::move(weights));
  feeds.emplace_back(kBiases + "/read:0", std::move(biases));
  feeds.emplace_back("input/BottleneckInputPlaceholder:0", std::move(bottlenecks));
  return feeds;
}

std::unique_ptr<RetrainSession> open_quantized(const BaseNetworkFile& flat, int classes) {
  return open_session(flat, retrain_preparation(1, flat.bottleneck_size, 1, 0, 1),
                      quantized(layer_of(classes, flat.bottleneck_size)));
}

// Two sessions are used so that each half starts from untouched ranges: the first follows the
// logits, the second the weights and biases. The zero-debiased average starts from 0 and is
// divided by 1 - decay^n after n updates, so the initial limits of 6 and 32 leave no trace after
// the first update.
TEST(QuantizedLayer, RangesAreZeroDebiasedMovingAveragesOfTheBatchRanges) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 2, 1);
  const std::vector<float> truths = {1, 0};
  {
    auto session = open_quantized(flat, 2);
    EXPECT_EQ(range_of(*session, kWeightsQuantize), std::pair(-6.0f, 6.0f));
    EXPECT_EQ(range_of(*session, kBiasesQuantize), std::pair(-6.0f, 6.0f));
    EXPECT_EQ(range_of(*session, kLogitsQuantize), std::pair(-32.0f, 32.0f));

    // The logits' ranges (decay 0.5) follow the least and greatest logits, fed for each run.
    struct Run {
      std::vector<float> logits;
      std::pair<float, float> range;
    };
    // The runs build on one another, so their order matters. The biased maximum starts at 0 and
    // the first run takes it to 0 - (0 - 2) x 0.5 = 1, which over 1 - 0.5 gives 2; the later
    // entries continue from that 1.
    const std::vector<Run> runs = {
        // Positive values only: the minimum stays 0. The first update is the batch's range.
        {{2, 1}, {0.0f, 2.0f}},
        // biased: max 1 -> 1 - (1 - 4) x 0.5 = 2.5; divided by 1 - 0.5^2.
        {{4, 3}, {0.0f, 2.5f / 0.75f}},
        // max: 2.5 - (2.5 - 0.5) x 0.5 = 1.5; min: 0 - (0 - -1) x 0.5 = -0.5; both over 1 - 0.5^3.
        {{-1, 0.5f}, {-0.5f / 0.875f, 1.5f / 0.875f}},
    };
    for (const Run& run : runs) {
      // The fed sum replaces the result of the matrix product and the bias addition, so no
      // bottleneck has to be fed here.
      run_with(*session, feed(kSum, matrix(1, 2, run.logits)), matrix(1, 2, truths));
      const auto [min, max] = range_of(*session, kLogitsQuantize);
      EXPECT_FLOAT_EQ(min, run.range.first);
      EXPECT_FLOAT_EQ(max, run.range.second);
    }
  }
  {
    // The weights and biases (decay 0.999): the first update is their range with 0 in it.
    auto session = open_quantized(flat, 2);
    const std::vector<float> bottleneck = {1, 1};
    run_with(*session,
             parameters_and_input(matrix(2, 2, {0.5f, -0.25f, 1.5f, 0.125f}), vector_of({0.25f, 0.5f}),
                                  matrix(1, 2, bottleneck)),
             matrix(1, 2, truths));
    // After one update the factor 1 - d that scales the batch's range cancels against the division
    // by 1 - d, which leaves -0.25 to 1.5 itself. The least bias is 0.25, yet its minimum is 0, as
    // the range has to contain 0.
    EXPECT_EQ(range_of(*session, kWeightsQuantize), std::pair(-0.25f, 1.5f));
    EXPECT_EQ(range_of(*session, kBiasesQuantize), std::pair(0.0f, 0.5f));
    // A second batch of maximum 3: (1.5 d + 3) / (1 + d) with d = 0.999, the minimum
    // likewise with -0.25 then 0; near, as 1 - d^2 keeps few significant digits in float.
    run_with(*session,
             parameters_and_input(matrix(2, 2, {3, 0, 1, 2}), vector_of({0.25f, 0.5f}), matrix(1, 2, bottleneck)),
             matrix(1, 2, truths));
    // The biased maximum is 0.001 x (1.5 x 0.999 + 3) and the divisor 1 - 0.999^2 = 0.001 x 1.999,
    // which leaves 4.4985 / 1.999, about 2.2504; the minimum is about -0.1249.
    const auto [min, max] = range_of(*session, kWeightsQuantize);
    EXPECT_NEAR(min, -0.25 * 0.999 / 1.999, 1e-5);
    EXPECT_NEAR(max, (1.5 * 0.999 + 3) / 1.999, 1e-4);
  }
}

// Counts updates through the step counter kept for each minimum and maximum, six in all. A count
// that rose by two in one action would mean that the quantisation had been computed twice, for
// instance once more for the summaries.
TEST(QuantizedLayer, EveryRunThatComputesTheLogitsUpdatesEachRangeOnce) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 2, 1);
  auto session = open_quantized(flat, 2);
  const Batch batch{2, {1, 2, -1, 0.5f}, {1, 0, 0, 1}};
  std::vector<std::string> steps;
  for (const std::string& quantization : kQuantizations) {
    steps.push_back(quantization + "/AssignMinEma/local_step:0");
    steps.push_back(quantization + "/AssignMaxEma/local_step:0");
  }
  struct Action {
    const char* what;
    std::function<void()> run;
    // A running total since the session was opened, not the count of one action, so inserting an
    // action can change the totals after it.
    float updates_since_start;
  };
  // The total rises by one for a training step and for an evaluation, with or without summaries;
  // freezing must leave it at 3.
  const std::vector<Action> actions = {
      {"a training step, with its summaries", [&] { session->train_step(batch); }, 1},
      {"an evaluation", [&] { session->evaluate(batch, false); }, 2},
      {"an evaluation with summaries", [&] { session->evaluate(batch, true); }, 3},
      {"freezing", [&] { session->frozen_graph(); }, 3},
      {"another training step", [&] { session->train_step(batch); }, 4},
  };
  for (const Action& action : actions) {
    action.run();
    // Fetching the counters does not compute the logits, so checking between actions adds nothing
    // to the totals.
    EXPECT_THAT(read_scalars(*session, steps), ::testing::Each(action.updates_since_start)) << action.what;
  }
}

// The fake quantisation of x on a range [0, max] (no nudging: 0 is a step), by hand.
double fake_quantized(double x, double max) { return std::round(x * 255 / max) * max / 255; }

TEST(QuantizedLayer, OutputLossAndPreActivationsAreOfTheQuantisedLogits) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 2, 1);
  auto session = open_quantized(flat, 2);
  // Logits in a range [0, 2] after this run's update: steps of 2 / 255, which none of
  // 0.25, 0.7 and 1.1 is on.
  const std::vector<float> logits = {2.0f, 0.25f, 0.7f, 1.1f};
  const std::vector<float> truths = {1, 0, 0, 1};
  // In a fresh session the first update gives the batch's own range, here 0 to 2, because 2.0 is
  // the greatest logit and 0 is kept in the range.
  const auto out = run_with(*session, feed(kSum, matrix(2, 2, logits)), matrix(2, 2, truths));

  const std::vector<float> output = values_of(out[0]);
  double loss = 0, sum = 0;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    // For 0.25 this is round(31.875) = 32 steps of 2 / 255, or 0.25098; 0.7 goes to 89 steps and
    // 1.1 to 140. These shifts are large enough against the tolerances that unquantised logits
    // would fail.
    const double q = fake_quantized(logits[i], 2.0);
    EXPECT_NEAR(output[i], 1 / (1 + std::exp(-q)), 1e-6) << i;
    // Sigmoid cross-entropy in its stable form, max(q, 0) - q t + log(1 + exp(-|q|)), which needs
    // neither the max nor the absolute value while q is at least 0. The division by 4 takes the
    // mean over the 2 x 2 logits.
    loss += (q - q * truths[i] + std::log1p(std::exp(-q))) / 4;  // q >= 0
    sum += q;
  }
  EXPECT_NEAR(scalar_value_of(out[1]), loss, 1e-6);

  tfproto::Summary summary;
  ASSERT_TRUE(summary.ParseFromString(std::string(out[2].string_value("the summary"))));
  const auto pre_activations = std::find_if(summary.value().begin(), summary.value().end(), [](const auto& v) {
    return v.tag() == "final_training_ops/Wx_plus_b/pre_activations";
  });
  ASSERT_NE(pre_activations, summary.value().end());
  EXPECT_NEAR(pre_activations->histo().sum(), sum, 1e-5);
  // The least logit must appear as 0.25098 and not as the 0.25 that was fed, which shows that the
  // histogram is taken after the quantisation.
  EXPECT_NEAR(pre_activations->histo().min(), fake_quantized(0.25, 2.0), 1e-6);
}

TEST(QuantizedLayer, QuantisesOnTheDataPathAndTrainsOnlyTheWeightsAndBiases) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 3, 1);
  auto session = open_quantized(flat, 2);
  const tfproto::GraphDef graph = parse_graph(session->graph_def());
  const auto ops = ops_by_name(graph);
  // ops_by_name keys the nodes by name, so two nodes of one name would make it smaller than the
  // graph.
  EXPECT_EQ(graph.node_size(), static_cast<int>(ops.size())) << "two nodes share a name";

  const auto fake_quant = [](const std::string& quantization) { return quantization + "/FakeQuantWithMinMaxVars"; };
  struct Quantized {
    std::string quantization;
    std::string values;
  };
  for (const Quantized& q :
       {Quantized{kWeightsQuantize, kWeights + "/read"}, Quantized{kBiasesQuantize, kBiases + "/read"},
        Quantized{kLogitsQuantize, "final_training_ops/Wx_plus_b/add"}}) {
    SCOPED_TRACE(q.quantization);
    const tfproto::NodeDef& node = node_named(graph, fake_quant(q.quantization));
    EXPECT_EQ(node.op(), "FakeQuantWithMinMaxVars");
    // The range comes from the outputs of the two Assign nodes and not from the variables, so the
    // values cannot be quantised before this run's update is done, and the updated range is the
    // one used.
    EXPECT_THAT(node.input(), ElementsAre(q.values, q.quantization + "/AssignMinEma/Assign",
                                          q.quantization + "/AssignMaxEma/Assign"));
    // Eight bits without the narrow range give 255 steps between minimum and maximum, the 255 of
    // fake_quantized above.
    EXPECT_EQ(node.attr().at("num_bits").i(), 8);
    EXPECT_FALSE(node.attr().at("narrow_range").b());
    for (const auto& [update, range] : {std::pair{"/AssignMinEma/Assign", "/min"}, {"/AssignMaxEma/Assign", "/max"}}) {
      EXPECT_EQ(ops.at(q.quantization + range), "VariableV2");
      EXPECT_EQ(node_named(graph, q.quantization + update).input(0), q.quantization + range);
    }
  }
  // The product, the addition and the final result each have to take the quantised values, or the
  // quantisations would have no effect on the output.
  EXPECT_THAT(node_named(graph, "final_training_ops/Wx_plus_b/MatMul").input(),
              ElementsAre("input/BottleneckInputPlaceholder", fake_quant(kWeightsQuantize)));
  EXPECT_EQ(node_named(graph, "final_training_ops/Wx_plus_b/add").input(1), fake_quant(kBiasesQuantize));
  EXPECT_THAT(node_named(graph, "final_result").input(), ElementsAre(fake_quant(kLogitsQuantize)));

  std::set<std::string> trained;
  for (const auto& node : graph.node()) {
    // Input 0 of ApplyGradientDescent is the variable it changes, so the set shows what training
    // touches; the range variables must not be in it. Being sorted, it gives the biases before the
    // weights.
    if (node.op() == "ApplyGradientDescent") trained.insert(node.input(0));
  }
  EXPECT_THAT(trained, ElementsAre(kBiases, kWeights));

  // The float layer has none of it.
  auto plain = open_session(flat, retrain_preparation(1, 3, 1, 0, 1), layer_of(2, 3));
  for (const auto& [name, op] : ops_by_name(parse_graph(plain->graph_def()))) {
    EXPECT_EQ(name.find("MovingAvgQuantize"), std::string::npos) << name;
    EXPECT_NE(op, "FakeQuantWithMinMaxVars") << name;
  }
}

TEST(QuantizedLayer, TrainsAndFreezesOnTheQuantisedMobilenet) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::mobilenet_v1_quantized, 24);
  auto session = open_session(base, retrain_preparation(24, 24, 3, 127.5, 127.5),
                              quantized(layer_of(2, base.bottleneck_size, 0.002)));
  const std::string red_jpeg = uniform_jpeg(24, 24, 250, 10, 10);
  // One row of bottleneck values per image, red first: the truths make red class 0 and blue class
  // 1.
  Batch batch{2, feed_values(session->bottleneck_of_jpeg(red_jpeg)), {1, 0, 0, 1}};
  const std::vector<float> blue = session->bottleneck_of_jpeg(uniform_jpeg(24, 24, 10, 10, 250));
  batch.bottlenecks.insert(batch.bottlenecks.end(), blue.begin(), blue.end());
  const float loss = session->evaluate(batch, false).cross_entropy;
  session->train_step(batch);
  EXPECT_LT(session->evaluate(batch, false).cross_entropy, loss);
  // The initial weights are drawn at random and one step of this rate may not outweigh
  // them; a few more steps settle which image is which.
  for (int step = 0; step < 9; ++step) session->train_step(batch);

  const std::string bytes = session->frozen_graph();
  const tfproto::GraphDef frozen = parse_graph(bytes);
  std::multiset<std::string> ops;
  for (const auto& node : frozen.node()) ops.insert(node.op());
  // No variable and no update may survive freezing: the frozen ranges no longer move with what is
  // run.
  for (const char* gone : {"VariableV2", "Assign", "AssignAdd", "AssignSub"}) EXPECT_EQ(ops.count(gone), 0u) << gone;
  const auto base_ops = ops_by_name(parse_graph(read_file_bytes(base.path)));
  const auto base_fake_quants = static_cast<std::size_t>(std::count_if(
      base_ops.begin(), base_ops.end(), [](const auto& n) { return n.second == "FakeQuantWithMinMaxVars"; }));
  // Without this, a base network that had no quantisation of its own could still satisfy the count
  // below.
  EXPECT_GT(base_fake_quants, 0u);
  // The 3 are the layer's quantisations of weights, biases and logits, which stay in the frozen
  // graph.
  EXPECT_EQ(ops.count("FakeQuantWithMinMaxVars"), base_fake_quants + 3);

  // The labelling job's loader (which vets the graph) runs it.
  write_file_atomically(dir / "model_graph.pb", bytes);
  FrozenModel model = FrozenModel::load(dir / "model_graph.pb");
  const auto& state = RetrainSessionAccess::state(*session);
  // The session's own decoding supplies the pixels, and the frozen model is fed those values
  // directly at its input placeholder.
  const std::vector<Tensor> out = RetrainSessionAccess::run(
      *session, feed(tensor_name(state.jpeg_input), Tensor::of_string(red_jpeg)), {tensor_name(state.decoded_image)});
  const std::vector<float> scores =
      model.run(FloatTensor{{1, 24, 24, 3}, values_of(out[0])}, "import/Placeholder", 0, "import/final_result");
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_GT(scores[0], scores[1]) << "the red image";
}

}  // namespace
}  // namespace mlworker::tf
