#include "tf/retrain_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/failure.h"
#include "tensorflow/cc/ops/no_op.h"
#include "tf/bottleneck_computation.h"
#include "tf/evaluation.h"
#include "tf/final_layer.h"
#include "tf/freezing.h"
#include "tf/graph_names.h"
#include "tf/histogram_summaries.h"
#include "tf/input_graphs.h"
#include "tf/message_bytes.h"
#include "tf/name_scope.h"
#include "tf/retrain_session_state.h"
#include "tf/session_run.h"
#include "tf/status.h"
#include "tf/summaries.h"
#include "tf/training_graph_state.h"

namespace mlworker::tf {
namespace {

void check_layer(const FinalLayerSpec& layer) {
  if (layer.class_count < 1)
    throw WorkerError(fmt::format("A final layer needs at least one class, not {}", layer.class_count));
  if (layer.bottleneck_size < 1) {
    throw WorkerError(fmt::format("A bottleneck needs at least one value, not {}", layer.bottleneck_size));
  }
  if (!is_valid_node_name(layer.final_tensor_name)) {
    throw WorkerError("'" + layer.final_tensor_name + "' is not a valid name for the output node");
  }
}

// TensorFlow runs a batch of no rows and returns NaN for its loss and accuracy; a
// caller that asks for one has lost its data somewhere, so it hears of it here.
void check_batch(const Batch& batch, std::size_t bottleneck_size, std::size_t class_count) {
  if (batch.rows == 0) throw WorkerError("A batch of no rows cannot be trained on or evaluated");
  const auto check = [&](const FeedValues& values, std::size_t per_row, const char* what) {
    if (values.size() % per_row != 0 || values.size() / per_row != batch.rows) {
      throw WorkerError(fmt::format("A batch of {} rows needs {} {} values ({} a row), not {}", batch.rows,
                                    batch.rows * per_row, what, per_row, values.size()));
    }
  };
  check(batch.bottlenecks, bottleneck_size, "bottleneck");
  check(batch.ground_truths, class_count, "ground-truth");
}

class BorrowedBuffer : public tensorflow::TensorBuffer {
 public:
  BorrowedBuffer(const float* values, std::size_t count)
      : TensorBuffer(const_cast<float*>(values)), bytes_(count * sizeof(float)) {}
  std::size_t size() const override { return bytes_; }
  TensorBuffer* root_buffer() override { return this; }
  void FillAllocationDescription(tensorflow::AllocationDescription* description) const override {
    description->set_requested_bytes(static_cast<std::int64_t>(bytes_));
  }
  bool OwnsMemory() const override { return false; }

 private:
  std::size_t bytes_;
};

std::vector<float> float_values(const tensorflow::Tensor& tensor) {
  const auto flat = tensor.flat<float>();
  return std::vector<float>(flat.data(), flat.data() + flat.size());
}

tensorflow::Tensor float_scalar(float value) {
  tensorflow::Tensor tensor(tensorflow::DT_FLOAT, tensorflow::TensorShape({}));
  tensor.scalar<float>()() = value;
  return tensor;
}

using Feeds = std::vector<std::pair<std::string, tensorflow::Tensor>>;

// The preparation of a retrain's images: the mean subtracted, then multiplied by the
// 32-bit reciprocal of the standard deviation.
Preparation retrain_preparation(const InputSpec& input) {
  return Preparation{input.width, input.height, input.depth, input.mean, input.std, Scaling::multiply_by_reciprocal};
}

}  // namespace

tensorflow::Output RetrainSession::output_of(const TrainingGraph& graph, const GraphTensor& tensor) {
  if (tensor.graph_ != &graph) throw WorkerError("The tensor " + tensor.name() + " belongs to another graph");
  return tensorflow::Output(tensor.node_, tensor.index_);
}

tensorflow::Tensor borrowed_tensor(std::size_t rows, std::size_t columns, const FeedValues& values) {
  if (values.size() != rows * columns || values.empty()) {
    throw WorkerError(fmt::format("A tensor of {} x {} values cannot be made of {}", rows, columns, values.size()));
  }
  return tensorflow::Tensor(
      tensorflow::DT_FLOAT,
      tensorflow::TensorShape({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(columns)}),
      tensorflow::core::RefCountPtr<tensorflow::TensorBuffer>(new BorrowedBuffer(values.data(), values.size())));
}

Feeds RetrainSession::State::batch_feeds(const Batch& batch) const {
  return {{bottleneck_input, borrowed_tensor(batch.rows, bottleneck_size, batch.bottlenecks)},
          {ground_truth_input, borrowed_tensor(batch.rows, class_count, batch.ground_truths)}};
}

RetrainSession::RetrainSession(std::unique_ptr<TrainingGraph> base, const GraphTensor& resized_input,
                               const GraphTensor& bottleneck, const InputSpec& input, const FinalLayerSpec& layer,
                               const std::optional<Distortions>& distortions)
    : state_(std::make_unique<State>()) {
  check_layer(layer);
  State& s = *state_;
  s.base = std::move(base);
  s.bottleneck_size = static_cast<std::size_t>(layer.bottleneck_size);
  s.class_count = static_cast<std::size_t>(layer.class_count);
  s.output_node = layer.final_tensor_name;
  s.preparation = retrain_preparation(input);

  const tensorflow::Scope& scope = s.base->state_->scope;
  // A digest worked out ahead holds its own reference to the graph as read.
  s.base->state_->as_read.reset();
  GraphNames names;
  for (const tensorflow::Node* node : scope.graph()->op_nodes()) names.add_existing(node->name());
  const NameScope root(scope, names);
  s.resized_input = output_of(*s.base, resized_input).name();
  const tensorflow::Output bottleneck_tensor = output_of(*s.base, bottleneck);
  s.bottleneck = bottleneck_tensor.name();

  const DecodingGraph decoding = add_decoding_graph(root, input);
  check_status(scope.status(), "Cannot build the decoding graph");
  s.jpeg_input = decoding.jpeg_input.name();
  s.decoded_image = decoding.image.name();
  if (distortions) {
    const DistortionGraph distortion = add_distortion_graph(root, *distortions, input);
    check_status(scope.status(), "Cannot build the distortion graph");
    s.distort_feed = {
        {distortion.jpeg_input.name(), tensorflow::Tensor(tensorflow::DT_STRING, tensorflow::TensorShape({}))}};
    s.distortion_fetches = {distortion.image.name()};
  }

  Summaries summaries;
  const FinalLayer final_layer = add_final_layer(root, layer, bottleneck_tensor, summaries);
  const EvaluationStep evaluation = add_evaluation(root, final_layer.output, final_layer.ground_truth_input, summaries);
  const tensorflow::Output merged = summaries.merge(root);
  const tensorflow::Operation init =
      tensorflow::ops::NoOp(root.op("init").WithControlDependencies(final_layer.initializers)).operation;
  check_status(scope.status(), "Cannot build the final layer");
  check_status(scope.ToGraphDef(&s.graph_def), "Cannot build the training graph");
  s.output = final_layer.output.name();

  s.bottleneck_input = final_layer.bottleneck_input.name();
  s.ground_truth_input = final_layer.ground_truth_input.name();
  s.train_fetches = {merged.name()};
  s.train_targets = {final_layer.train_step.node()->name()};
  s.evaluation_fetches = {evaluation.accuracy.name(), final_layer.cross_entropy.name(), evaluation.prediction.name(),
                          final_layer.output.name()};
  s.evaluation_summary_fetches = s.evaluation_fetches;
  s.evaluation_summary_fetches.push_back(merged.name());
  s.jpeg_feed = {{s.jpeg_input, tensorflow::Tensor(tensorflow::DT_STRING, tensorflow::TensorShape({}))}};
  s.image_feed = {{s.resized_input, tensorflow::Tensor()}};
  s.decoding_fetches = {s.decoded_image};
  s.bottleneck_fetches = {s.bottleneck};
  s.prediction_fetches = {evaluation.prediction.name(), final_layer.output.name()};
  for (const QuantizationRange& range : final_layer.ranges) {
    s.ranges.push_back({range.batch_min.name(), range.batch_max.name(), range.min.name(), range.max.name(),
                        range.min_variable.name(), range.max_variable.name()});
  }

  // The summaries of every training step hold histograms of the final layer's weights.
  use_quick_histogram_summaries();
  s.session = new_session(network_session_options(), "the training graph");
  check_status(s.session->Create(s.graph_def), "Cannot start the training session");
  check_status(run_within_limit(*s.session, {}, {}, {init.node()->name()}, nullptr, s.run_limit,
                                "the final layer's initialisation"),
               "Cannot initialise the final layer");
}

RetrainSession::~RetrainSession() = default;

std::vector<float> RetrainSession::bottleneck_of_jpeg(const std::string& jpeg_bytes) const {
  // Feeds and outputs of its own, so that several threads may run images at once.
  const State& s = *state_;
  tensorflow::Tensor jpeg(tensorflow::DT_STRING, tensorflow::TensorShape({}));
  jpeg.scalar<tensorflow::tstring>()() = jpeg_bytes;
  std::vector<tensorflow::Tensor> outputs;
  check_status(run_within_limit(*s.session, {{s.jpeg_input, jpeg}}, s.decoding_fetches, {}, &outputs, s.run_limit,
                                "the decoding graph"),
               "Cannot decode the image");
  const Feeds image_feed = {{s.resized_input, outputs[0]}};
  check_status(
      run_within_limit(*s.session, image_feed, s.bottleneck_fetches, {}, &outputs, s.run_limit, "the base network"),
      "Cannot compute the bottleneck of the image");
  // Every dimension is of size 1 but the bottleneck's own, so its values in order are
  // the squeezed tensor.
  return float_values(outputs[0]);
}

std::vector<float> RetrainSession::distorted_bottleneck_of_jpeg(const std::string& jpeg_bytes) {
  State& s = *state_;
  if (s.distortion_fetches.empty()) throw WorkerError("This training session was built without distortions");
  s.distort_feed[0].second.scalar<tensorflow::tstring>()() = jpeg_bytes;
  check_library_status(run_within_limit(*s.session, s.distort_feed, s.distortion_fetches, {}, &s.outputs, s.run_limit,
                                        "the distortion graph"));
  s.image_feed[0].second = s.outputs[0];
  check_library_status(run_within_limit(*s.session, s.image_feed, s.bottleneck_fetches, {}, &s.outputs, s.run_limit,
                                        "the base network"));
  return float_values(s.outputs[0]);
}

std::string RetrainSession::train_step(const Batch& batch) {
  State& s = *state_;
  check_batch(batch, s.bottleneck_size, s.class_count);
  check_status(run_within_limit(*s.session, s.batch_feeds(batch), s.train_fetches, s.train_targets, &s.outputs,
                                s.run_limit, "a training step", s.layer_scheduling),
               "Cannot run a training step");
  return std::string(s.outputs[0].scalar<tensorflow::tstring>()());
}

Evaluation RetrainSession::evaluate(const Batch& batch, bool with_summary) {
  State& s = *state_;
  check_batch(batch, s.bottleneck_size, s.class_count);
  check_status(run_within_limit(*s.session, s.batch_feeds(batch),
                                with_summary ? s.evaluation_summary_fetches : s.evaluation_fetches, {}, &s.outputs,
                                s.run_limit, "an evaluation", s.layer_scheduling),
               "Cannot evaluate the final layer");
  Evaluation evaluation;
  evaluation.accuracy = s.outputs[0].scalar<float>()();
  evaluation.cross_entropy = s.outputs[1].scalar<float>()();
  evaluation.predictions = float_values(s.outputs[2]);
  evaluation.confidences = float_values(s.outputs[3]);
  if (with_summary) evaluation.summary = std::string(s.outputs[4].scalar<tensorflow::tstring>()());
  return evaluation;
}

BatchEvaluation RetrainSession::evaluate_in_chunks(BatchChunks& chunks, bool with_summary,
                                                   const ChunkPredictions& on_chunk) {
  State& s = *state_;
  if (chunks.last()) {
    const Batch& batch = chunks.chunk();
    Evaluation evaluation = evaluate(batch, with_summary);
    on_chunk(evaluation.predictions, evaluation.confidences);
    return BatchEvaluation{evaluation.accuracy, static_cast<std::int64_t>(batch.rows), std::move(evaluation.summary)};
  }

  Feeds feeds;
  if (!s.ranges.empty()) {
    move_ranges_once(chunks);
    feeds = s.held_ranges;
  }
  const std::size_t bottleneck_feed = feeds.size();
  feeds.emplace_back(s.bottleneck_input, tensorflow::Tensor());
  std::int64_t right = 0;
  std::int64_t cells = 0;
  BatchEvaluation result;
  for (;;) {
    const Batch& chunk = chunks.chunk();
    check_batch(chunk, s.bottleneck_size, s.class_count);
    feeds[bottleneck_feed].second = borrowed_tensor(chunk.rows, s.bottleneck_size, chunk.bottlenecks);
    check_status(run_within_limit(*s.session, feeds, s.prediction_fetches, {}, &s.outputs, s.run_limit,
                                  "the evaluation of a chunk", s.layer_scheduling),
                 "Cannot evaluate the final layer");
    const std::vector<float> predictions = float_values(s.outputs[0]);
    const std::vector<float> confidences = float_values(s.outputs[1]);
    for (std::size_t i = 0; i < predictions.size(); ++i) right += predictions[i] == chunk.ground_truths[i] ? 1 : 0;
    cells += static_cast<std::int64_t>(predictions.size());
    result.rows += static_cast<std::int64_t>(chunk.rows);
    on_chunk(predictions, confidences);
    if (chunks.last()) break;
    chunks.next();
  }
  result.accuracy = share_of_cells(right, cells);

  if (with_summary) {
    const Batch& last = chunks.chunk();
    feeds.emplace_back(s.ground_truth_input, borrowed_tensor(last.rows, s.class_count, last.ground_truths));
    feeds.emplace_back(s.evaluation_fetches[0], float_scalar(result.accuracy));
    check_status(run_within_limit(*s.session, feeds, s.train_fetches, {}, &s.outputs, s.run_limit,
                                  "the evaluation's summaries", s.layer_scheduling),
                 "Cannot write the evaluation's summaries");
    result.summary = std::string(s.outputs[0].scalar<tensorflow::tstring>()());
  }
  return result;
}

std::vector<float> RetrainSession::output_as_it_stands(const Batch& batch) {
  State& s = *state_;
  check_batch(batch, s.bottleneck_size, s.class_count);
  Feeds feeds;
  if (!s.ranges.empty()) {
    // Every range fed as its variable holds it, so that no moving average takes a step.
    std::vector<std::string> variables;
    for (const State::RangeNames& range : s.ranges)
      variables.insert(variables.end(), {range.min_variable, range.max_variable});
    check_status(run_within_limit(*s.session, {}, variables, {}, &s.outputs, s.run_limit, "the quantisation ranges",
                                  s.layer_scheduling),
                 "Cannot read the quantisation ranges");
    for (std::size_t i = 0; i < s.ranges.size(); ++i) {
      feeds.emplace_back(s.ranges[i].min, s.outputs[2 * i]);
      feeds.emplace_back(s.ranges[i].max, s.outputs[2 * i + 1]);
    }
  }
  feeds.emplace_back(s.bottleneck_input, borrowed_tensor(batch.rows, s.bottleneck_size, batch.bottlenecks));
  check_status(run_within_limit(*s.session, feeds, {s.output}, {}, &s.outputs, s.run_limit, "the layer's output",
                                s.layer_scheduling),
               "Cannot run the final layer");
  return float_values(s.outputs[0]);
}

// The logits' range is taken over every chunk, with the weights and the biases
// quantised on their moved ranges, before it moves; the chunks are then rewound.
void RetrainSession::move_ranges_once(BatchChunks& chunks) {
  State& s = *state_;
  std::vector<tensorflow::Tensor>& outputs = s.outputs;
  Feeds& held = s.held_ranges;
  held.clear();
  const auto hold = [&](const std::vector<std::string>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) held.emplace_back(names[i], outputs[i]);
  };
  std::vector<std::string> parameter_ranges;
  for (std::size_t i = 0; i + 1 < s.ranges.size(); ++i) {
    parameter_ranges.insert(parameter_ranges.end(), {s.ranges[i].min, s.ranges[i].max});
  }
  check_status(run_within_limit(*s.session, {}, parameter_ranges, {}, &outputs, s.run_limit, "the quantisation ranges",
                                s.layer_scheduling),
               "Cannot move the quantisation ranges");
  hold(parameter_ranges);

  const State::RangeNames& logits = s.ranges.back();
  Feeds feeds = held;
  feeds.emplace_back(s.bottleneck_input, tensorflow::Tensor());
  float batch_min = 0;
  float batch_max = 0;
  for (bool first = true;; first = false) {
    const Batch& chunk = chunks.chunk();
    check_batch(chunk, s.bottleneck_size, s.class_count);
    feeds.back().second = borrowed_tensor(chunk.rows, s.bottleneck_size, chunk.bottlenecks);
    check_status(run_within_limit(*s.session, feeds, {logits.batch_min, logits.batch_max}, {}, &outputs, s.run_limit,
                                  "the range of the logits", s.layer_scheduling),
                 "Cannot take the range of the logits");
    const float chunk_min = outputs[0].scalar<float>()();
    const float chunk_max = outputs[1].scalar<float>()();
    batch_min = first ? chunk_min : std::min(batch_min, chunk_min);
    batch_max = first ? chunk_max : std::max(batch_max, chunk_max);
    if (chunks.last()) break;
    chunks.next();
  }
  chunks.rewind();

  const std::vector<std::string> logit_range = {logits.min, logits.max};
  check_status(
      run_within_limit(*s.session,
                       {{logits.batch_min, float_scalar(batch_min)}, {logits.batch_max, float_scalar(batch_max)}},
                       logit_range, {}, &outputs, s.run_limit, "the range of the logits", s.layer_scheduling),
      "Cannot move the range of the logits");
  hold(logit_range);
}

std::string RetrainSession::frozen_graph() const {
  const State& s = *state_;
  const VariableValues values = [&s](const std::vector<std::string>& variables) {
    std::vector<std::string> fetches;
    for (const std::string& variable : variables) fetches.push_back(variable + ":0");
    std::vector<tensorflow::Tensor> tensors;
    check_library_status(
        run_within_limit(*s.session, {}, fetches, {}, &tensors, s.run_limit, "the variables' read for freezing"));
    std::vector<TensorMessage> read;
    for (const tensorflow::Tensor& tensor : tensors) {
      tensorflow::TensorProto proto;
      tensor.AsProtoTensorContent(&proto);
      read.push_back(TensorMessage::parse(message_bytes(proto, "a variable's value"), "a variable's value"));
    }
    return read;
  };
  // The training graph's bytes are let go once read, and its nodes move into the frozen
  // graph, before the frozen graph's bytes are written.
  const GraphMessage frozen = [&] {
    GraphMessage graph = GraphMessage::parse(message_bytes(s.graph_def, "the training graph"), "the training graph");
    return freeze_graph(std::move(graph), s.output_node, values);
  }();
  return frozen.bytes("the trained graph");
}

void RetrainSession::set_run_limit(std::chrono::milliseconds limit) { state_->run_limit = limit; }

std::optional<Sha256Digest> RetrainSession::bottleneck_computation() const {
  const State& s = *state_;
  // The training graph's bytes read by our messages: only the base network's nodes
  // decide a bottleneck, and they are the same in it as in the file.
  const GraphMessage graph =
      GraphMessage::parse(message_bytes(s.graph_def, "the training graph"), "the training graph");
  return tf::bottleneck_computation(graph, s.resized_input, s.bottleneck, s.preparation);
}

std::future<std::optional<Sha256Digest>> RetrainSession::bottleneck_computation_ahead(const TrainingGraph& base,
                                                                                      const GraphTensor& resized_input,
                                                                                      const GraphTensor& bottleneck,
                                                                                      const InputSpec& input) {
  std::shared_ptr<const GraphMessage> graph = base.state_->as_read;
  if (!graph) throw WorkerError("The base network's digest is worked out ahead only before its session is built");
  return std::async(std::launch::async,
                    [graph = std::move(graph), resized = output_of(base, resized_input).name(),
                     cut = output_of(base, bottleneck).name(), preparation = retrain_preparation(input)] {
                      return tf::bottleneck_computation(*graph, resized, cut, preparation);
                    });
}

std::string RetrainSession::graph_def() const { return message_bytes(state_->graph_def, "the training graph"); }

}  // namespace mlworker::tf
