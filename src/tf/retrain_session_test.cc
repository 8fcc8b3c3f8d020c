/*
 * Tests the retraining session on small base networks written to a temporary directory. A typical
 * test writes the network, opens a session with `open_session`, drives it through the public
 * methods, and reads the result back from the parsed `graph_def()` or `frozen_graph()`. Where the
 * public methods do not reach, `RetrainSessionAccess` runs the graph by tensor name, which lets a
 * test feed a value in the middle of the graph. Expected values come from arithmetic done by hand,
 * from the labelling job's own preparation, or from a second run that starts in the same state.
 * Order matters inside a test: a training step moves the weights, so whatever belongs to the state
 * before it is read first.
 */
#include "tf/retrain_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iomanip>
#include <random>

#include "common/failure.h"
#include "support/failure_text.h"
#include "support/graph_runs.h"
#include "support/retrain_test_support.h"
#include "tf/image_ops.h"
#include "tf/model_graph.h"
#include "tf/proto/summary.pb.h"
#include "tf/retrain_session_state.h"

namespace mlworker::tf {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace mlworker::tf::testing;
using mlworker::testing::TempDir;

// Keeps the tags in the order of the message, because the summary tests compare them by position.
// Bytes that do not parse throw, so a broken summary cannot pass for one without tags.
std::vector<std::string> tags_of(const std::string& summary_bytes) {
  tfproto::Summary summary;
  if (!summary.ParseFromString(summary_bytes)) throw WorkerError("not a Summary");
  std::vector<std::string> tags;
  for (const auto& value : summary.value()) tags.push_back(value.tag());
  return tags;
}

// Returns the first value with the tag, and throws when there is none, so that a missing summary
// is not mistaken for a scalar of 0. The tag must name a scalar: `simple_value` of another kind of
// value, such as a histogram, reads as 0.
float scalar_of(const std::string& summary_bytes, const std::string& tag) {
  tfproto::Summary summary;
  summary.ParseFromString(summary_bytes);
  for (const auto& value : summary.value()) {
    if (value.tag() == tag) return value.simple_value();
  }
  throw WorkerError("no scalar " + tag);
}

// ---------------------------------------------------------------------------------------
// Names

TEST(TrainingGraphNames, FollowTheTableOnInceptionAndMobilenet) {
  struct Case {
    BaseNetworkFamily family;
    std::string input_scope;  // "input" is Mobilenet's input node
    std::string decode_jpeg;  // Inception starts with its own DecodeJpeg
    std::string bottleneck_node;
  };
  // The two families collide with the training graph's names in opposite places. On Inception the
  // scope "input" is free but DecodeJpeg is taken, so the new decoder becomes DecodeJpeg_1; on
  // Mobilenet the decoder keeps its plain name and the scope becomes input_1.
  for (const Case& c :
       {Case{BaseNetworkFamily::inception_v3, "input", "DecodeJpeg_1", "pool_3/_reshape"},
        Case{BaseNetworkFamily::mobilenet_v1, "input_1", "DecodeJpeg", "MobilenetV1/Predictions/Reshape"}}) {
    SCOPED_TRACE(c.bottleneck_node);
    TempDir dir;
    const BaseNetworkFile base = write_stand_in(dir, c.family, 16);
    auto session = open_session(base, retrain_preparation(16, 16, 3, 128, 128), layer_of(3, base.bottleneck_size));
    const tfproto::GraphDef graph = parse_graph(session->graph_def());
    const std::map<std::string, std::string> ops = ops_by_name(graph);
    // Node name to operation type. Only these nodes are looked up, so the base network's own nodes
    // and the helpers between the listed ones may change without failing the test.
    const std::map<std::string, std::string> expected = {
        {"DecodeJPGInput", "Placeholder"},
        {c.decode_jpeg, "DecodeJpeg"},
        {c.input_scope + "/BottleneckInputPlaceholder", "PlaceholderWithDefault"},
        {c.input_scope + "/GroundTruthInput", "Placeholder"},
        {kWeights, "VariableV2"},
        {kWeights + "/read", "Identity"},
        {kBiases, "VariableV2"},
        {kBiases + "/read", "Identity"},
        {"final_training_ops/Wx_plus_b/MatMul", "MatMul"},
        {"final_training_ops/Wx_plus_b/add", "Add"},
        {"final_result", "Sigmoid"},
        {"cross_entropy/Mean", "Mean"},
        {"train/GradientDescent", "NoOp"},
        {"train/GradientDescent/update_" + kWeights + "/ApplyGradientDescent", "ApplyGradientDescent"},
        {"train/GradientDescent/update_" + kBiases + "/ApplyGradientDescent", "ApplyGradientDescent"},
        {"accuracy/correct_prediction/Round", "Round"},
        {"accuracy/correct_prediction/Equal", "Equal"},
        {"accuracy/accuracy/Mean", "Mean"},
        {"Merge/MergeSummary", "MergeSummary"},
    };
    // The assertion on `found` has to stop the test, not just record a failure, because the next
    // line dereferences the iterator.
    for (const auto& [name, op] : expected) {
      const auto found = ops.find(name);
      ASSERT_NE(found, ops.end()) << "no node " << name;
      EXPECT_EQ(found->second, op) << name;
    }
    // The layer hangs on the base network's bottleneck through the placeholder's default.
    EXPECT_THAT(node_named(graph, c.input_scope + "/BottleneckInputPlaceholder").input(),
                ElementsAre(c.bottleneck_node));
    // The product reads the weights through their "/read" node and not from the variable itself.
    // Tests rely on that: feeding "/read" replaces the weights for one run and leaves the variable
    // as it is.
    EXPECT_THAT(node_named(graph, "final_training_ops/Wx_plus_b/MatMul").input(),
                ElementsAre(c.input_scope + "/BottleneckInputPlaceholder", kWeights + "/read"));
    // `ops` is a map keyed by name, so two nodes of one name would collapse into one entry and
    // leave it smaller than the node count.
    EXPECT_EQ(graph.node_size(), static_cast<int>(ops.size())) << "two nodes share a name";
  }
}

// An output name is refused when it equals an existing node's name, whatever the case, or when it
// is not a valid node name. A name that is only the prefix of other nodes is free, which is why
// "input" and "final_training_ops" are accepted here while "pool_3", a node as well as a prefix,
// is refused below.
TEST(TrainingGraphNames, OutputTakesTheGivenNameOrIsRefused) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 16);
  // A scope of other nodes names no node: the output may take it, exactly.
  for (const std::string name : {"scores/labels", "stand_in", "Stand_In/Edges", "input", "final_training_ops"}) {
    // Each name gets a session of its own, since the output is built into the graph when the
    // session opens and cannot be renamed afterwards.
    auto session = open_session(base, retrain_preparation(16, 16, 3, 128, 128), layer_of(2, 2048, 0.01, name));
    const auto ops = ops_by_name(parse_graph(session->graph_def()));
    EXPECT_EQ(ops.at(name), "Sigmoid") << name;
    // The given name must replace the default one; a second output left under "final_result" would
    // fail here.
    EXPECT_EQ(ops.count("final_result"), 0u);
  }
  struct Refusal {
    std::string name;
    std::string why;
  };
  for (const Refusal& r : std::vector<Refusal>{{"Mul", "already taken"},             // a node of the base network
                                               {"mul", "already taken"},             // the same name in another case
                                               {"pool_3", "already taken"},          // a node, and a scope too
                                               {"DecodeJPGInput", "already taken"},  // built before the output
                                               {"final_training_ops/Wx_plus_b/add", "already taken"},
                                               {"", "not a valid name"},
                                               {"final result", "not a valid name"},
                                               {"_final", "not a valid name"},
                                               {"final_result:0", "not a valid name"}}) {
    // Only the opening of the session stands in the lambda, so the refusal has to come while the
    // graph is built. An empty text means that nothing was thrown, which the next check reports
    // with the name that got through.
    const std::string e = mlworker::testing::failure_of(
        [&] { open_session(base, retrain_preparation(16, 16, 3, 128, 128), layer_of(2, 2048, 0.01, r.name)); });
    EXPECT_NE(e, "") << "accepted " << r.name;
    EXPECT_THAT(e, HasSubstr("'" + r.name + "'"));
    EXPECT_THAT(e, HasSubstr(r.why)) << r.name;
  }
}

TEST(TrainingGraph, RefusesALayerThatDoesNotFitTheBottleneck) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 16);
  // The Inception bottleneck has 2048 values; a layer for 1001 fails as it is built,
  // because the imported nodes' shapes are known to the scope, not when it first runs.
  const std::string e = mlworker::testing::failure_of(
      [&] { open_session(base, retrain_preparation(16, 16, 3, 128, 128), layer_of(2, 1001)); });
  // An empty text means the layer was built. The message must also carry the size that was asked
  // for, 1001, so that the reader can see which number does not fit.
  EXPECT_NE(e, "") << "built a layer of 1001 inputs on a bottleneck of 2048";
  EXPECT_THAT(e, HasSubstr("Cannot add the final layer"));
  EXPECT_THAT(e, HasSubstr("1001"));
  // A layer without classes is refused even though its 2048 inputs fit the bottleneck, and so is a
  // layer without inputs.
  EXPECT_THROW(open_session(base, retrain_preparation(16, 16, 3, 128, 128), layer_of(0, 2048)), WorkerError);
  EXPECT_THROW(open_session(base, retrain_preparation(16, 16, 3, 128, 128), layer_of(2, 0)), WorkerError);
}

// ---------------------------------------------------------------------------------------

// Tensors are found once, in the graph they belong to; a session is built only on its
// own graph's, and the digest worked out ahead likewise.
TEST(TrainingGraph, ASessionTakesOnlyTensorsOfItsOwnGraph) {
  // Both graphs are imported from the same file, so the foreign tensor has the same name, flat:0,
  // as the one in `own`. A check by name would let it through; only the graph a tensor belongs to
  // tells the two apart.
  TempDir dir;
  const BaseNetworkFile base = write_flat_image_network(dir, 2, 2, 3);
  auto own = TrainingGraph::import_base_network(base.path);
  auto other = TrainingGraph::import_base_network(base.path);
  const GraphTensor foreign = other->tensor(base.bottleneck);
  const GraphTensor resized = own->tensor(base.resized_input);
  EXPECT_EQ(foreign.name(), "flat:0");
  EXPECT_EQ(own->tensor("flat").name(), "flat:0");

  // The digest is tried before the constructor because it only borrows the graph, while the
  // constructor call takes `own` over. After that call `own` must not be used again.
  const ImagePreparation input = retrain_preparation(2, 2, 3, 0, 1);
  EXPECT_THAT(mlworker::testing::failure_of(
                  [&] { RetrainSession::bottleneck_computation_ahead(*own, resized, foreign, input); }),
              HasSubstr("The tensor flat:0 belongs to another graph"));
  EXPECT_THAT(mlworker::testing::failure_of(
                  [&] { RetrainSession(std::move(own), resized, foreign, input, layer_of(2, base.bottleneck_size)); }),
              HasSubstr("The tensor flat:0 belongs to another graph"));
}
// Decoding and bottlenecks

TEST(DecodingGraph, MultipliesByTheReciprocalOfTheStandardDeviation) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 8, 8, 3);
  // A flat block at level 1 survives JPEG exactly; 8 by 8 stays 8 by 8.
  const std::string jpeg = uniform_jpeg(8, 8, 1, 1, 1);
  // With a mean of 0 and a deviation of 1 the flat network hands back the decoded pixel values
  // themselves. This first session proves the premise of the test, that every value decodes to
  // exactly 1, before the second one measures the normalisation.
  auto identity = open_session(flat, retrain_preparation(8, 8, 3, 0, 1), layer_of(1, flat.bottleneck_size));
  for (float v : identity->bottleneck_of_jpeg(jpeg)) ASSERT_EQ(v, 1.0f) << "the JPEG round trip changed the level";

  auto session = open_session(flat, retrain_preparation(8, 8, 3, 127.5, 127.5), layer_of(1, flat.bottleneck_size));
  const std::vector<float> prepared = session->bottleneck_of_jpeg(jpeg);
  ASSERT_EQ(prepared.size(), 8u * 8u * 3u);
  // The two candidate results lie about 6e-8 apart, one step of a float at this size, so the
  // comparison has to be exact; the usual small tolerance would accept either. Seventeen digits in
  // the message are enough to show which of the two came out.
  for (float v : prepared) {
    // (1 - 127.5) * float(1 / 127.5); a true division would give -0.9921568632125854.
    ASSERT_EQ(static_cast<double>(v), -0.9921569228172302) << std::setprecision(17) << v;
  }
}

TEST(DecodingGraph, DecodesAndResizesAsTheLabellingJobDoes) {
  // With a standard deviation of 1 the reciprocal is exact, so the training graph and the
  // labelling job's preparation must agree to the bit: decoding, channels, resizing.
  Image gradient{12, 16, 3, {}};
  // The factors keep the largest values within a byte: 15 * 17 = 255 across and 11 * 23 = 253
  // down. Red varies only with x and green only with y, so swapped axes or swapped channels would
  // change the result.
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 16; ++x) {
      gradient.pixels.insert(gradient.pixels.end(),
                             {static_cast<std::uint8_t>(x * 17), static_cast<std::uint8_t>(y * 23), 200});
    }
  }
  // Encoded once, so what JPEG loses does not matter: both sides decode the same bytes.
  const std::string jpeg = encode_jpeg(gradient);
  TempDir dir;
  // From an image of 12 by 16, the first size shrinks both sides and the second enlarges both.
  // Neither keeps the proportions, so a height and width exchanged on one side would show.
  for (const auto& [h, w] : {std::pair{5, 7}, std::pair{29, 21}}) {
    const BaseNetworkFile flat = write_flat_image_network(dir, h, w, 3);
    auto session = open_session(flat, retrain_preparation(h, w, 3, 100, 1), layer_of(1, flat.bottleneck_size));
    ImagePreparer preparation(labelling_preparation(h, w, 100, 1));
    EXPECT_EQ(session->bottleneck_of_jpeg(jpeg), preparation.prepare(jpeg).values) << h << "x" << w;
  }
}

TEST(BottleneckOfJpeg, IsTheBaseNetworkOnTheDecodedImage) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 24);
  auto session = open_session(base, retrain_preparation(24, 24, 3, 128, 128), layer_of(2, 2048));
  // The base network alone, fed the labelling job's preparation (1/128 is exact, so the
  // two preparations agree), at the same tensors.
  FrozenModel network = FrozenModel::load(base.path);
  // Scales and shifts as the session does, but outside the training graph, so the expected values
  // do not depend on the decoding nodes under test.
  ImagePreparer preparation(labelling_preparation(24, 24, 128, 128));

  // Neither image is 24 by 24, so both go through the resizing as well as the decoding.
  for (const std::string& jpeg : {uniform_jpeg(20, 30, 200, 40, 40), uniform_jpeg(32, 32, 10, 90, 250)}) {
    const std::vector<float> bottleneck = session->bottleneck_of_jpeg(jpeg);
    const std::vector<float> expected = network.run(preparation.prepare(jpeg), network.imported_name("Mul"), 0,
                                                    network.imported_name("pool_3/_reshape"));
    // Guards the loop below, which indexes `bottleneck` by the length of `expected`. The inputs
    // agree exactly, but the network runs in two separate graphs, so its sums are compared within
    // 1e-5 and not for equality.
    ASSERT_EQ(bottleneck.size(), 2048u);
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(bottleneck[i], expected[i], 1e-5f) << i;
  }
}

TEST(BottleneckOfJpeg, BytesThatAreNotJpegAreAWorkerErrorAndTheSessionGoesOn) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 4, 4, 3);
  auto session = open_session(flat, retrain_preparation(4, 4, 3, 0, 1), layer_of(1, flat.bottleneck_size));
  // The bytes are refused by the decoding node when the graph runs, not when the session opens, so
  // the error has to travel back through the run and gain the words "Cannot decode the image" on
  // the way.
  const std::string e = mlworker::testing::failure_of([&] { session->bottleneck_of_jpeg("not a JPEG"); });
  EXPECT_NE(e, "") << "decoded text";
  EXPECT_THAT(e, HasSubstr("Cannot decode the image"));
  // The same session decodes a valid image after the failed run, so one bad file does not cost the
  // caller the session. The 48 values are 4 * 4 pixels of 3 channels.
  EXPECT_EQ(session->bottleneck_of_jpeg(uniform_jpeg(8, 8, 1, 1, 1)).size(), 48u);
}

TEST(DistortedBottleneckOfJpeg, IsTheBaseNetworkOnTheDistortionGraphsResult) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 24);
  const std::string jpeg = noisy_jpeg(40, 5);
  {
    // Every amount 0: the same image as the decoding graph's, so the same bottleneck.
    auto session = open_session(base, retrain_preparation(24, 24, 3, 128, 128), layer_of(2, 2048), Distortions{});
    // The distortion nodes exist only when the session is opened with a `Distortions` argument,
    // even one whose amounts are all 0. The plain session below, opened without one, must not have
    // them.
    const std::map<std::string, std::string> ops = ops_by_name(parse_graph(session->graph_def()));
    EXPECT_EQ(ops.at("DistortJPGInput"), "Placeholder");
    EXPECT_EQ(ops.at("DistortResult"), "ExpandDims");
    const std::vector<float> bottleneck = session->distorted_bottleneck_of_jpeg(jpeg);
    ASSERT_EQ(bottleneck.size(), 2048u);
    // Exact equality holds because both bottlenecks come from one session and one network. Any
    // difference would mean that the distortion path prepares the image otherwise than the
    // decoding path does, even with nothing to distort.
    EXPECT_EQ(bottleneck, session->bottleneck_of_jpeg(jpeg));
  }
  auto plain = open_session(base, retrain_preparation(24, 24, 3, 128, 128), layer_of(2, 2048));
  EXPECT_EQ(ops_by_name(parse_graph(plain->graph_def())).count("DistortJPGInput"), 0u);
  // The plain session has no node to feed, so the call must fail with a message that names the
  // cause and not with a failed lookup of a tensor.
  const std::string e = mlworker::testing::failure_of([&] { plain->distorted_bottleneck_of_jpeg(jpeg); });
  EXPECT_NE(e, "") << "distorted without a distortion graph";
  EXPECT_THAT(e, HasSubstr("without distortions"));
}

TEST(DistortedBottleneckOfJpeg, VariesOnEveryCallAndPassesTheLibrarysTextAsItComes) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 8, 8, 3);
  auto session = open_session(flat, retrain_preparation(8, 8, 3, 0, 1), layer_of(1, flat.bottleneck_size),
                              Distortions{true, 20, 20, 10});
  const std::string jpeg = noisy_jpeg(30, 9);
  const std::vector<float> first = session->distorted_bottleneck_of_jpeg(jpeg);
  ASSERT_EQ(first.size(), 8u * 8u * 3u);
  // The random operations draw anew on each run, so the same bytes give another bottleneck. A
  // distorted bottleneck therefore must not be kept and reused as the one for its image.
  EXPECT_NE(session->distorted_bottleneck_of_jpeg(jpeg), first);
  // Unlike `bottleneck_of_jpeg`, which puts "Cannot decode the image" before the library's words,
  // this path hands the text on as it is. The checks below hold both halves of that: the library's
  // mention of JPEG is there, and no wrapper is.
  const std::string e = mlworker::testing::failure_of([&] { session->distorted_bottleneck_of_jpeg("not a JPEG"); });
  EXPECT_NE(e, "") << "decoded text";
  const std::string text = e;
  EXPECT_THAT(text, HasSubstr("JPEG"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Cannot"))) << "wrapped";
  // The failed run leaves the session usable, and a valid image still gives all 192 values.
  EXPECT_EQ(session->distorted_bottleneck_of_jpeg(jpeg).size(), 8u * 8u * 3u);
}

// ---------------------------------------------------------------------------------------
// Training and evaluation

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Works out one gradient step in double precision and compares it with what the session's
// variables hold after `train_step`. The order is fixed: read the initial weights, evaluate,
// train, read again. Evaluating after the step would measure the loss of the new weights against
// the expected value for the old ones.
TEST(FinalLayerTraining, OneStepIsGradientDescentOnTheMeanCrossEntropy) {
  struct Case {
    const char* what;
    int bottleneck_size;
    int class_count;
    std::vector<float> bottlenecks;
    std::vector<float> truths;
  };
  const std::vector<Case> cases = {
      {"one row, one label", 2, 1, {1.0f, 2.0f}, {1}},
      // The mean runs over rows and labels: 4 cells.
      {"two rows, two labels", 3, 2, {0.5f, -1.0f, 2.0f, 3.0f, 0.25f, -0.5f}, {1, 0, 0, 1}},
      // Logits of exactly 0 (zero bottleneck, zero biases), where max(x, 0) and |x|
      // have no derivative: the step must still use sigmoid(0) - z.
      {"logits of zero", 2, 2, {0.0f, 0.0f}, {1, 0}},
  };
  const double rate = 0.5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // An image of 1 by `bottleneck_size` with one channel makes the bottleneck exactly as wide as
    // the case needs. No image is ever run here; the batch feeds the bottlenecks directly.
    const BaseNetworkFile flat = write_flat_image_network(dir, 1, c.bottleneck_size, 1);
    auto session = open_session(flat, retrain_preparation(1, c.bottleneck_size, 1, 0, 1),
                                layer_of(c.class_count, c.bottleneck_size, rate));
    // The number of rows follows from the ground truths: 4 values for 2 labels are 2 rows.
    const std::size_t rows = c.truths.size() / static_cast<std::size_t>(c.class_count);
    const Batch batch{rows, feed_values(c.bottlenecks), feed_values(c.truths)};
    const auto b_count = static_cast<std::size_t>(c.bottleneck_size);
    const auto c_count = static_cast<std::size_t>(c.class_count);

    // The frozen graph holds the variables as constants, which makes it the way to read the
    // weights through the public interface.
    const tfproto::GraphDef before = parse_graph(session->frozen_graph());
    const std::vector<float> w0 = constant_values(before, kWeights);
    const std::vector<float> b0 = constant_values(before, kBiases);
    ASSERT_EQ(w0.size(), b_count * c_count);
    EXPECT_THAT(b0, ::testing::Each(0.0f));
    // A truncated normal draws again beyond two standard deviations, so the bound is strict and
    // not just likely. The check after it rules out an initial value that is the same for all
    // weights.
    for (float w : w0) EXPECT_LE(std::fabs(w), 0.002f) << "beyond two standard deviations of 0.001";
    EXPECT_GT(*std::max_element(w0.begin(), w0.end()), *std::min_element(w0.begin(), w0.end()));

    // By hand: logits, the loss, and its gradient (p - z) / cells for each logit.
    std::vector<double> w1(w0.begin(), w0.end()), b1(b0.begin(), b0.end());
    double loss = 0;
    // The loss is a mean over all cells, so each cell's share of the gradient is divided by rows
    // times labels, not by rows alone.
    const double cells = static_cast<double>(rows * c_count);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t k = 0; k < c_count; ++k) {
        double logit = b0[k];
        // Weights are stored row by row as bottleneck by class, so the weight from input i to
        // label k stands at i * c_count + k. Logits are always taken from `w0` and `b0`, while the
        // updates gather in `w1` and `b1`: all rows see the weights from before the step, as one
        // run of the graph does.
        for (std::size_t i = 0; i < b_count; ++i) logit += double{c.bottlenecks[r * b_count + i]} * w0[i * c_count + k];
        const double z = c.truths[r * c_count + k];
        // The form of the cross entropy that does not overflow for large logits. For a logit of 0
        // it gives log(2), about 0.693, whatever the truth is.
        loss += (std::max(logit, 0.0) - logit * z + std::log1p(std::exp(-std::fabs(logit)))) / cells;
        // In the case with zero logits there are 2 cells, so the gradients are (0.5 - 1) / 2 =
        // -0.25 and (0.5 - 0) / 2 = 0.25. At a rate of 0.5 the biases move to 0.125 and -0.125,
        // and the weights stay because the bottleneck is zero.
        const double gradient = (sigmoid(logit) - z) / cells;
        b1[k] -= rate * gradient;
        for (std::size_t i = 0; i < b_count; ++i)
          w1[i * c_count + k] -= rate * gradient * c.bottlenecks[r * b_count + i];
      }
    }
    // Must come before `train_step`: `loss` was worked out for the initial weights.
    EXPECT_NEAR(session->evaluate(batch, false).cross_entropy, loss, 1e-6);

    session->train_step(batch);
    const tfproto::GraphDef after = parse_graph(session->frozen_graph());
    const std::vector<float> w_after = constant_values(after, kWeights);
    const std::vector<float> b_after = constant_values(after, kBiases);
    for (std::size_t i = 0; i < w1.size(); ++i) EXPECT_NEAR(w_after[i], w1[i], 1e-6) << "weight " << i;
    for (std::size_t k = 0; k < b1.size(); ++k) EXPECT_NEAR(b_after[k], b1[k], 1e-6) << "bias " << k;
  }
}

TEST(FinalLayerTraining, LearnsToTellRedFromBlue) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::mobilenet_v1, 32);
  for (const bool quantize : {false, true}) {
    SCOPED_TRACE(quantize ? "quantised" : "float");
    // The stand-in's 1001 bottleneck values have a root mean square near 2, so a step of
    // 0.5 would part the classes at once; a small one shows the loss going down.
    FinalLayerSpec layer = layer_of(2, base.bottleneck_size, 0.002);
    layer.quantize_layer = quantize;
    auto session = open_session(base, retrain_preparation(32, 32, 3, 127.5, 127.5), layer);
    // Labels 0 "red" and 1 "blue", in shades: even shades to train on, odd ones held out.
    Batch training, held_out;
    for (int shade = 0; shade < 8; ++shade) {
      // The strong channel runs from 130 to 235 and the others from 0 to 70, so red and blue stay
      // clearly apart in every shade.
      const auto level = static_cast<std::uint8_t>(130 + 15 * shade);
      const auto other = static_cast<std::uint8_t>(10 * shade);
      // Even shades 0, 2, 4 and 6 go to training and odd ones to the held-out batch. With one red
      // and one blue image a shade, each batch ends up with 8 rows.
      Batch& batch = shade % 2 ? held_out : training;
      for (const bool red : {true, false}) {
        const std::vector<float> bottleneck = session->bottleneck_of_jpeg(
            red ? uniform_jpeg(32, 32, level, other, other) : uniform_jpeg(32, 32, other, other, level));
        batch.bottlenecks.insert(batch.bottlenecks.end(), bottleneck.begin(), bottleneck.end());
        // One value for each label, red first: a red image adds 1, 0 and a blue one 0, 1.
        // Bottlenecks, truths and `rows` must grow together, because a batch whose values do not
        // match its rows is refused.
        batch.ground_truths.insert(batch.ground_truths.end(), {red ? 1.0f : 0.0f, red ? 0.0f : 1.0f});
        ++batch.rows;
      }
    }
    const Evaluation first = session->evaluate(training, false);
    EXPECT_NEAR(first.cross_entropy, std::log(2.0), 0.05) << "the initial weights are near zero";
    float previous = first.cross_entropy;
    for (int step = 0; step < 30; ++step) {
      session->train_step(training);
      // Compares at steps 4, 9 and so on up to 29, because a single step need not show a clear
      // drop. The last comparison falls on the last step, so `previous` is the final loss when the
      // loop ends.
      if (step % 5 == 4) {
        const float loss = session->evaluate(training, false).cross_entropy;
        EXPECT_LT(loss, previous) << "step " << step;
        previous = loss;
      }
    }
    EXPECT_LT(previous, first.cross_entropy / 4);
    const Evaluation last = session->evaluate(training, false);
    EXPECT_EQ(last.accuracy, 1.0f);
    const Evaluation unseen = session->evaluate(held_out, false);
    EXPECT_EQ(unseen.accuracy, 1.0f);
    // The predictions are rounded outputs, exactly 0 or 1, so they can be compared with the truths
    // for equality. `feed_values` only brings them into the batch's container type.
    EXPECT_EQ(feed_values(unseen.predictions), held_out.ground_truths);
  }
}

// A batch is fed where it stands: aligned as a tensor must be, read by the runs and
// never written by them, and refused when its values are not whole rows.
TEST(FinalLayerTraining, ABatchIsFedWhereItStandsAndLeftAsItWas) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 24);
  auto session = open_session(base, retrain_preparation(24, 24, 3, 128, 128), layer_of(3, base.bottleneck_size, 0.5));
  Batch batch;
  batch.rows = 7;
  for (std::size_t i = 0; i < batch.rows * static_cast<std::size_t>(base.bottleneck_size); ++i) {
    // Whole numbers from -6 to 6, which a float holds exactly, so that any write into the batch
    // shows as an unequal value.
    batch.bottlenecks.push_back(static_cast<float>(i % 13) - 6.0f);
  }
  // Each label is a cell of its own, so a row may have no true label at all: with a 1 at every
  // fourth value, the fourth row is all zeros.
  for (std::size_t i = 0; i < batch.rows * 3; ++i) batch.ground_truths.push_back(i % 4 == 0 ? 1.0f : 0.0f);
  // The vectors were grown one value at a time and have moved several times on the way, so the
  // alignment has to come from the container's allocator and hold for every allocation.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(batch.bottlenecks.data()) % kTensorAlignment, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(batch.ground_truths.data()) % kTensorAlignment, 0u);
  // A full copy, taken before the runs. It is what shows afterwards that neither a training step
  // nor an evaluation used the batch's memory for its own results.
  const Batch before = batch;

  session->train_step(batch);
  const Evaluation evaluation = session->evaluate(batch, true);
  EXPECT_EQ(batch.bottlenecks, before.bottlenecks);
  EXPECT_EQ(batch.ground_truths, before.ground_truths);
  EXPECT_EQ(evaluation.predictions.size(), batch.rows * 3);

  // Two rows of three need 6 values, so 5 are refused. No rows at all are refused as well,
  // although 0 * 3 does match an empty batch.
  EXPECT_THROW(borrowed_tensor(2, 3, FeedValues(5)), WorkerError);
  EXPECT_THROW(borrowed_tensor(0, 3, FeedValues()), WorkerError);
  const FeedValues six(6, 1.0f);
  // `six` is declared before the tensor and so is destroyed after it, as a borrowed tensor
  // requires. The equal address below is the proof that nothing was copied.
  const Tensor borrowed = borrowed_tensor(2, 3, six);
  EXPECT_EQ(borrowed.shape(), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(borrowed.data(), six.data()) << "an aligned batch is read where it stands, not copied";
}

// The final layer's runs start their operations in the calling thread; the values are
// those of runs that start them in the inter-op pool: the evaluation's outputs and
// summaries, and the gradients every training step applies, on a batch large enough
// that the kernels split their work across threads. (A quantised layer's runs move its
// ranges, so two runs from one state cannot be had there; its kernels are these and
// the fake quantisations, elementwise.)
TEST(FinalLayerTraining, RunsInTheCallingThreadGiveThePoolsValues) {
  TempDir dir;
  const BaseNetworkFile base = write_stand_in(dir, BaseNetworkFamily::inception_v3, 24);
  // A fixed seed makes every run of the test see the same batch.
  std::mt19937 random(7);
  std::normal_distribution<float> value(0.0f, 2.0f);
  Batch batch;
  batch.rows = 100;
  for (std::size_t i = 0; i < batch.rows * static_cast<std::size_t>(base.bottleneck_size); ++i) {
    batch.bottlenecks.push_back(value(random));
  }
  for (std::size_t i = 0; i < batch.rows * 3; ++i) batch.ground_truths.push_back(random() % 2 ? 1.0f : 0.0f);

  {
    auto session = open_session(base, retrain_preparation(24, 24, 3, 128, 128), layer_of(3, base.bottleneck_size, 0.5));
    auto& state = RetrainSessionAccess::state(*session);
    // Checked before the loop overwrites it: the comparison matters only as long as the calling
    // thread is what the session uses by default.
    ASSERT_EQ(state.layer_scheduling, RunScheduling::calling_thread);
    std::vector<std::string> gradients;  // the change each ApplyGradientDescent applies
    const tfproto::GraphDef graph = parse_graph(session->graph_def());
    for (const tfproto::NodeDef& node : graph.node()) {
      // The inputs of ApplyGradientDescent are the variable, the rate and the change, in that
      // order, so input 2 is the gradient. Fetching that tensor gives the gradient without
      // applying it.
      if (node.op() == "ApplyGradientDescent") gradients.push_back(node.input(2));
    }
    ASSERT_EQ(gradients.size(), 2u) << "the weights and the biases";

    // A few steps first, so that the weights are no longer near zero.
    for (int step = 0; step < 3; ++step) session->train_step(batch);
    std::vector<Evaluation> evaluations;
    std::vector<std::vector<std::vector<float>>> applied;
    // Both passes start from the same state. The evaluation trains nothing, and the run for the
    // gradients names no target, so the weights do not move between one scheduling and the other.
    for (const RunScheduling scheduling : {RunScheduling::calling_thread, RunScheduling::inter_op_pool}) {
      state.layer_scheduling = scheduling;
      evaluations.push_back(session->evaluate(batch, true));
      std::vector<TF_Output> fetches;
      // A node's input gives a plain operation name for output 0, and `output` accepts it in that
      // form.
      for (const std::string& gradient : gradients) fetches.push_back(state.graph().output(gradient));
      std::vector<Tensor> outputs;
      run_within_limit(*state.session, state.batch_feeds(batch), fetches, {}, &outputs, kRunTimeLimit, "the gradients",
                       scheduling)
          .check("gradients");
      applied.emplace_back();
      for (const Tensor& tensor : outputs) applied.back().push_back(values_of(tensor));
    }
    // Equality is exact from here on, down to the bytes of the summary: scheduling may change
    // where an operation starts but not a single bit of what it computes.
    EXPECT_EQ(evaluations[0].accuracy, evaluations[1].accuracy);
    EXPECT_EQ(evaluations[0].cross_entropy, evaluations[1].cross_entropy);
    EXPECT_EQ(evaluations[0].confidences, evaluations[1].confidences);
    EXPECT_EQ(evaluations[0].predictions, evaluations[1].predictions);
    EXPECT_EQ(evaluations[0].summary, evaluations[1].summary);
    EXPECT_EQ(applied[0], applied[1]);
    // Two sets of zeros would agree as well, so at least one gradient has to be different from
    // zero.
    EXPECT_GT(std::fabs(applied[0][0][0]), 0.0f);
  }
}

TEST(Evaluation, CountsCellsAndRoundsHalvesToEven) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 2, 1);
  auto session = open_session(flat, retrain_preparation(1, 2, 1, 0, 1), layer_of(3, 2));

  // Outputs of exactly [0.7, 0.5, 0.4]: the weights read as zeros and the biases as the
  // logits of those values, fed for this one run.
  NamedFeeds feeds;
  // A value fed at "/read" stands in for the variable during this run only, so the session's own
  // weights and biases stay untouched for the evaluation further down. With zero weights the
  // bottleneck adds nothing and the logits are the biases: about 0.847, 0 and -0.405.
  feeds.emplace_back(kWeights + "/read:0", floats_of({2, 3}, std::vector<float>(6, 0.0f)));
  feeds.emplace_back(kBiases + "/read:0", floats_of({3}, {std::log(0.7f / 0.3f), 0.0f, std::log(0.4f / 0.6f)}));
  feeds.emplace_back("input/BottleneckInputPlaceholder:0", floats_of({1, 2}, {1.0f, 1.0f}));
  feeds.emplace_back("input/GroundTruthInput:0", floats_of({1, 3}, {1, 0, 1}));
  const std::vector<Tensor> out =
      RetrainSessionAccess::run(*session, std::move(feeds),
                                {"final_result:0", "accuracy/correct_prediction/Round:0", "accuracy/accuracy/Mean:0"});
  EXPECT_NEAR(values_of(out[0])[0], 0.7f, 1e-6f);
  EXPECT_EQ(values_of(out[0])[1], 0.5f);
  // The output of exactly 0.5 rounds to 0, the even neighbour. Against the truths 1, 0, 1 that
  // leaves 2 of 3 cells right; rounding halves up would predict 1, 1, 0 and score 1 of 3.
  EXPECT_THAT(values_of(out[1]), ElementsAre(1, 0, 0));
  EXPECT_FLOAT_EQ(scalar_value_of(out[2]), 2.0f / 3.0f);

  // Through the interface: a zero bottleneck gives outputs of exactly 0.5, which round to 0.
  const Evaluation evaluation = session->evaluate(Batch{2, {0, 0, 0, 0}, {1, 0, 1, 0, 0, 0}}, false);
  // All six outputs are 0.5 and round to 0, which is right for the four cells whose truth is 0,
  // hence 4 / 6. Accuracy counts cells: by whole rows it would be 1 of 2.
  EXPECT_THAT(evaluation.predictions, ElementsAre(0, 0, 0, 0, 0, 0));
  EXPECT_FLOAT_EQ(evaluation.accuracy, 4.0f / 6.0f);
  EXPECT_NEAR(evaluation.cross_entropy, std::log(2.0), 1e-6);
  // The summary is filled only when the second argument asks for it.
  EXPECT_TRUE(evaluation.summary.empty());
}

TEST(FinalLayerTraining, RefusesBatchesThatDoNotFitBeforeAnyRun) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 2, 1);
  auto session = open_session(flat, retrain_preparation(1, 2, 1, 0, 1), layer_of(3, 2, 0.5));
  const std::vector<float> weights_before = constant_values(parse_graph(session->frozen_graph()), kWeights);
  struct Case {
    const char* what;
    Batch batch;
  };
  // The layer takes 2 values and 3 truths a row. Each case after the first breaks that in one or
  // both places; the last one has the 6 truths that 2 rows need but only 3 of the 4 bottleneck
  // values.
  for (const Case& c : std::vector<Case>{{"no rows", {0, {}, {}}},
                                         {"a bottleneck value short", {1, {1}, {1, 0, 1}}},
                                         {"rows for two, values for one", {2, {1, 2}, {1, 0, 1}}},
                                         {"a ground-truth value too many", {1, {1, 2}, {1, 0, 1, 0}}},
                                         {"rows that are not whole", {2, {1, 2, 3}, {1, 0, 1, 0, 1, 0}}}}) {
    EXPECT_THROW(session->train_step(c.batch), WorkerError) << c.what;
    EXPECT_THROW(session->evaluate(c.batch, true), WorkerError) << c.what;
  }
  // At a rate of 0.5 a step that ran would show in the weights, so equal weights mean that the
  // batches were refused before training and not after it.
  EXPECT_EQ(constant_values(parse_graph(session->frozen_graph()), kWeights), weights_before)
      << "a refused batch trained the layer";
}

// ---------------------------------------------------------------------------------------
// Evaluation in chunks

// A batch handed over `rows` rows at a time.
class SplitBatch : public BatchChunks {
 public:
  // Copies the slices, so the chunks do not depend on `whole` afterwards. `whole` must have rows,
  // since the widths are found by dividing by them, and `rows` must not be 0 or the loop would not
  // advance. The last chunk takes what is left: 61 rows in chunks of 8 give seven full chunks and
  // one of 5.
  SplitBatch(const Batch& whole, std::size_t rows) {
    const std::size_t b = whole.bottlenecks.size() / whole.rows;
    const std::size_t c = whole.ground_truths.size() / whole.rows;
    for (std::size_t start = 0; start < whole.rows; start += rows) {
      const std::size_t n = std::min(rows, whole.rows - start);
      const auto slice = [&](const FeedValues& values, std::size_t width) {
        const auto from = values.begin() + static_cast<std::ptrdiff_t>(start * width);
        return FeedValues(from, from + static_cast<std::ptrdiff_t>(n * width));
      };
      chunks_.push_back(Batch{n, slice(whole.bottlenecks, b), slice(whole.ground_truths, c)});
    }
  }
  // The chunks do not change after construction, so the reference stays valid for the life of the
  // object, also across `next` and `rewind`.
  const Batch& chunk() const override { return chunks_[at_]; }
  bool last() const override { return at_ + 1 == chunks_.size(); }
  // To be called only while `last` is false; past the last chunk, `chunk` would index beyond the
  // end.
  void next() override { ++at_; }
  void rewind() override {
    at_ = 0;
    ++rewinds;
  }
  std::size_t count() const { return chunks_.size(); }

  // Lets a test see how many extra passes an evaluation made over the chunks.
  int rewinds = 0;

 private:
  std::vector<Batch> chunks_;
  std::size_t at_ = 0;
};

// Sets the layer's weights and biases, through their initial assignments.
void set_layer(RetrainSession& session, const std::vector<std::int64_t>& weights_shape,
               const std::vector<float>& weights, const std::vector<float>& biases) {
  // Feeds the outputs that the initial assignments read, in place of the random draw and the
  // zeros, and then runs those assignments. The values thus land in the variables and last for the
  // session, unlike values fed at "/read", which last for one run.
  NamedFeeds feeds;
  feeds.emplace_back("final_training_ops/weights/truncated_normal:0", floats_of(weights_shape, weights));
  feeds.emplace_back("final_training_ops/biases/zeros:0",
                     floats_of({static_cast<std::int64_t>(biases.size())}, biases));
  RetrainSessionAccess::run(session, std::move(feeds), {}, {kWeights + "/Assign", kBiases + "/Assign"});
}

// The same nodes, and the same values in every float constant: weights, biases and,
// quantised, the frozen ranges. (The bytes may differ: attributes are a map.)
void expect_same_model(const std::string& a_bytes, const std::string& b_bytes) {
  const tfproto::GraphDef a = parse_graph(a_bytes);
  const tfproto::GraphDef b = parse_graph(b_bytes);
  // Compared first and fatally: with equal names and operations, every constant looked up in `b`
  // below is sure to exist there.
  ASSERT_EQ(ops_by_name(a), ops_by_name(b));
  for (const auto& node : a.node()) {
    // The operation is tested before the attribute is read, because `at` needs the key to be
    // present and not every node has a dtype.
    if (node.op() == "Const" && node.attr().at("dtype").type() == tfproto::DT_FLOAT) {
      EXPECT_EQ(constant_values(a, node.name()), constant_values(b, node.name())) << node.name();
    }
  }
}

// Comparing bits is stricter than comparing floats: 0 and -0 are equal as floats but not here.
std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(EvaluationInChunks, IsTheOneRunsAccuracyBitForBitAndItsSummaryCarriesIt) {
  // 61 rows of 16 bottleneck values and 7 labels, 427 cells; weights large enough that
  // the outputs spread over both sides of 0.5.
  constexpr int kB = 16, kC = 7;
  constexpr std::size_t kRows = 61;
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Batch batch{kRows, {}, {}};
  for (std::size_t i = 0; i < kRows * kB; ++i) batch.bottlenecks.push_back(normal(random));
  for (std::size_t i = 0; i < kRows * kC; ++i) batch.ground_truths.push_back(random() % 3 == 0 ? 1.0f : 0.0f);
  std::vector<float> weights;
  for (int i = 0; i < kB * kC; ++i) weights.push_back(0.3f * normal(random));
  std::vector<float> biases;
  for (int i = 0; i < kC; ++i) biases.push_back(0.2f * normal(random));

  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, kB, 1);
  for (const bool quantize : {false, true}) {
    // The sizes give 8 chunks, 61 chunks of one row, 2 chunks of very unequal size, and a single
    // chunk that is the whole batch.
    for (const std::size_t rows : {std::size_t{8}, std::size_t{1}, std::size_t{60}, kRows}) {
      SCOPED_TRACE(std::string(quantize ? "quantised, " : "float, ") + std::to_string(rows) + " rows a chunk");
      FinalLayerSpec layer = layer_of(kC, kB);
      layer.quantize_layer = quantize;
      // Two sessions in the same state: one runs the batch whole, the other in chunks.
      auto whole_session = open_session(flat, retrain_preparation(1, kB, 1, 0, 1), layer);
      // A second session is needed because evaluating a quantised layer moves its ranges. Run one
      // after the other in a single session, the second evaluation would start from another state.
      auto chunked_session = open_session(flat, retrain_preparation(1, kB, 1, 0, 1), layer);
      set_layer(*whole_session, {kB, kC}, weights, biases);
      set_layer(*chunked_session, {kB, kC}, weights, biases);

      const Evaluation whole = whole_session->evaluate(batch, true);
      SplitBatch chunks(batch, rows);
      std::vector<float> predictions;
      std::vector<float> confidences;
      const BatchEvaluation chunked = chunked_session->evaluate_in_chunks(
          chunks, true, [&](const std::vector<float>& chunk_predictions, const std::vector<float>& chunk_confidences) {
            // The callback must run before the evaluation moves on to the next chunk; otherwise
            // `chunk` would already return the following one. At 8 rows a chunk the sizes are 56
            // values each, and 35 for the last chunk.
            EXPECT_EQ(chunk_predictions.size(), chunks.chunk().rows * kC) << "not the chunk at hand";
            predictions.insert(predictions.end(), chunk_predictions.begin(), chunk_predictions.end());
            confidences.insert(confidences.end(), chunk_confidences.begin(), chunk_confidences.end());
          });

      // Averaging the chunks' own accuracies would not pass: with 60 rows and 1 row, the single
      // row would count as much as the other sixty. The cells have to be counted over all chunks
      // and divided once.
      EXPECT_EQ(bits_of(chunked.accuracy), bits_of(whole.accuracy)) << chunked.accuracy << " " << whole.accuracy;
      // Keeps the data meaningful: an accuracy near 0 or 1 could come out equal even if cells were
      // counted wrongly.
      EXPECT_GT(whole.accuracy, 0.3f);
      EXPECT_LT(whole.accuracy, 0.9f);
      EXPECT_EQ(chunked.rows, static_cast<std::int64_t>(kRows));
      EXPECT_EQ(predictions, whole.predictions);
      // Each run's predictions are its own confidences rounded. A run of other rows may
      // sum in another order, so the chunks' confidences agree with the one run's only
      // to the last bits.
      ASSERT_EQ(whole.confidences.size(), whole.predictions.size());
      ASSERT_EQ(confidences.size(), predictions.size());
      for (std::size_t i = 0; i < whole.confidences.size(); ++i) {
        // `nearbyint` rounds halves to even in the default rounding mode, as the graph's Round
        // does.
        EXPECT_EQ(whole.predictions[i], std::nearbyint(whole.confidences[i])) << "cell " << i;
        EXPECT_EQ(predictions[i], std::nearbyint(confidences[i])) << "cell " << i;
        EXPECT_NEAR(confidences[i], whole.confidences[i], 1e-6) << "cell " << i;
      }
      EXPECT_EQ(tags_of(chunked.summary), tags_of(whole.summary));
      // The scalar in the chunked summary must be the accuracy of the whole batch and not that of
      // the last chunk run.
      EXPECT_EQ(bits_of(scalar_of(chunked.summary, "accuracy_1")), bits_of(whole.accuracy));
      if (chunks.count() == 1) {
        EXPECT_EQ(chunked.summary, whole.summary) << "one chunk is one run";
      }
      // Quantised, the chunks pass twice and the ranges move once, as in the one run: the
      // models the two would export are the same.
      EXPECT_EQ(chunks.rewinds, quantize && chunks.count() > 1 ? 1 : 0);
      expect_same_model(chunked_session->frozen_graph(), whole_session->frozen_graph());

      // The output as it stands is the one run's output, on the ranges that run left,
      // and moves nothing: the same again, and the model unchanged.
      const std::string before = whole_session->frozen_graph();
      const std::vector<float> output = whole_session->output_as_it_stands(batch);
      EXPECT_EQ(output, whole.confidences);
      EXPECT_EQ(whole_session->output_as_it_stands(batch), output);
      expect_same_model(whole_session->frozen_graph(), before);
    }
  }
}

TEST(EvaluationInChunks, TheShareOfRightCellsIsTheGraphsMeanUpTo2To24Cells) {
  // The graph's accuracy fed a correct_prediction of the given cells, right ones first.
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 1, 1);
  constexpr int kC = 4096;
  auto session = open_session(flat, retrain_preparation(1, 1, 1, 0, 1), layer_of(kC, 1));
  // Feeds the comparison's result directly, so the number of right cells can be chosen freely
  // without finding weights and truths that produce it.
  const auto graph_mean = [&](std::int64_t right, std::int64_t rows) {
    // Bytes and not `std::vector<bool>`, which packs its values and has no plain array to copy
    // from; a boolean tensor takes one byte for each cell.
    std::vector<std::uint8_t> correct(static_cast<std::size_t>(rows * kC));
    for (std::size_t i = 0; i < correct.size(); ++i) correct[i] = static_cast<std::int64_t>(i) < right ? 1 : 0;
    NamedFeeds feeds;
    feeds.emplace_back("accuracy/correct_prediction/Equal:0",
                       Tensor::copy_of(TF_BOOL, {rows, kC}, correct.data(), correct.size(), 1));
    return scalar_value_of(RetrainSessionAccess::run(*session, std::move(feeds), {"accuracy/accuracy/Mean:0"})[0]);
  };
  // A float holds every whole number up to 2^24 exactly, so up to that many cells the count of
  // right ones is exact and only the division rounds. With 4096 labels the limit is reached at
  // 4096 rows.
  const std::int64_t most = (std::int64_t{1} << 24) / kC;  // 4096 rows: 2^24 cells
  struct Case {
    std::int64_t rows;
    std::int64_t right;
  };
  // The cases sit where rounding is most likely to show: all cells but one, a single cell, a third
  // of them (5,592,405 of 16,777,216), an uneven count, one row below the limit, a small batch,
  // and every cell right.
  for (const Case& c : {Case{most, most * kC - 1}, Case{most, most * kC / 3}, Case{most, 1}, Case{most, 12'345'677},
                        Case{most - 1, (most - 1) * kC - 7}, Case{3, 5'001}, Case{most, most * kC}}) {
    const std::int64_t cells = c.rows * kC;
    EXPECT_EQ(bits_of(share_of_cells(c.right, cells)), bits_of(graph_mean(c.right, c.rows)))
        << c.right << " of " << cells;
  }
}

// ---------------------------------------------------------------------------------------
// Summaries

std::vector<std::string> variable_summary_tags(const std::string& scope) {
  // The order counts, because the test below compares the tags by position.
  return {scope + "/mean_1", scope + "/stddev_1", scope + "/max_1", scope + "/min_1", scope + "/histogram"};
}

// The scalars of a variable summary in `scope` are those of `values`.
void expect_variable_summary_of(const std::string& summary, const std::string& scope,
                                const std::vector<float>& values) {
  SCOPED_TRACE(scope);
  // `values` must not be empty, since the code divides by their number and dereferences the
  // largest and smallest.
  const double n = static_cast<double>(values.size());
  double mean = 0, squares = 0;
  for (float v : values) mean += v / n;
  // Needs the finished mean, hence the second loop. The deviation divides by n and not by n - 1.
  // Mean and deviation are compared within a tolerance because the graph sums in floats, while the
  // maximum and minimum are elements of `values` and must match exactly.
  for (float v : values) squares += (v - mean) * (v - mean) / n;
  EXPECT_NEAR(scalar_of(summary, scope + "/mean_1"), mean, 1e-7);
  EXPECT_NEAR(scalar_of(summary, scope + "/stddev_1"), std::sqrt(squares), 1e-6);
  EXPECT_EQ(scalar_of(summary, scope + "/max_1"), *std::max_element(values.begin(), values.end()));
  EXPECT_EQ(scalar_of(summary, scope + "/min_1"), *std::min_element(values.begin(), values.end()));
}

TEST(Summaries, CarryTheirTagsInOrderAndReadTheRightTensors) {
  TempDir dir;
  const BaseNetworkFile flat = write_flat_image_network(dir, 1, 3, 1);
  const Batch batch{2, {1, 2, 3, -1, 0, 1}, {1, 0, 0, 1}};
  const std::string weights = "final_training_ops/weights/";
  const std::string biases = "final_training_ops/biases/";
  struct Case {
    bool quantize;
    std::vector<std::string> variable_summaries;  // the scopes of the summaries, in order
    std::string of_weights;                       // the one of the weights themselves
  };
  for (const Case& c :
       {Case{false, {weights + "summaries", biases + "summaries"}, weights + "summaries"},
        // The quantised value's first, then the variable's.
        Case{true,
             {weights + "summaries", weights + "summaries_1", biases + "summaries", biases + "summaries_1"},
             weights + "summaries_1"}}) {
    SCOPED_TRACE(c.quantize ? "quantised" : "float");
    FinalLayerSpec layer = layer_of(2, 3, 0.5);
    layer.quantize_layer = c.quantize;
    auto session = open_session(flat, retrain_preparation(1, 3, 1, 0, 1), layer);

    // Five tags for each variable scope and then the four shared ones: 14 tags for the float
    // layer, 24 for the quantised one.
    std::vector<std::string> expected;
    for (const std::string& scope : c.variable_summaries) {
      for (const std::string& tag : variable_summary_tags(scope)) expected.push_back(tag);
    }
    expected.insert(expected.end(),
                    {"final_training_ops/Wx_plus_b/pre_activations", "activations", "cross_entropy_1", "accuracy_1"});
    // The training step must return the same tags in the same order as the evaluation after it,
    // since both fetch the merged summary.
    EXPECT_THAT(tags_of(session->train_step(batch)), ElementsAreArray(expected));

    const Evaluation evaluation = session->evaluate(batch, true);
    ASSERT_THAT(tags_of(evaluation.summary), ElementsAreArray(expected));
    // The figures and the summary come from one run, so they are equal to the bit and not just
    // close.
    EXPECT_EQ(scalar_of(evaluation.summary, "cross_entropy_1"), evaluation.cross_entropy);
    EXPECT_EQ(scalar_of(evaluation.summary, "accuracy_1"), evaluation.accuracy);

    const tfproto::GraphDef frozen = parse_graph(session->frozen_graph());
    // An evaluation does not train, so the weights frozen after it are the ones its summary
    // described.
    expect_variable_summary_of(evaluation.summary, c.of_weights, constant_values(frozen, kWeights));
    if (c.quantize) {
      // The quantised weights as the evaluation had them: the frozen graph quantises with
      // the ranges that run left.
      const std::vector<float> quantized = values_of(run_alone(
          session->frozen_graph(), {}, {"final_training_ops/weights/MovingAvgQuantize/FakeQuantWithMinMaxVars:0"})[0]);
      ASSERT_EQ(quantized.size(), 6u);
      // If quantising left the weights unchanged, the two scopes would carry the same numbers and
      // the test could not tell whether they had been exchanged.
      EXPECT_NE(quantized, constant_values(frozen, kWeights));
      expect_variable_summary_of(evaluation.summary, weights + "summaries", quantized);
    }
  }
}

}  // namespace
}  // namespace mlworker::tf
