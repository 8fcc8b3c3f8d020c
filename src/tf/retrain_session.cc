/*
 * Builds the retraining graph on an imported base network, opens one session on it and runs
 * different parts of that graph for bottlenecks, training steps, evaluations and freezing. The
 * constructor adds all nodes first and stores the tensors to feed and fetch in State; the other
 * methods choose among these stored lists, so the order within a list is part of the contract. An
 * image becomes a bottleneck in two runs, and batches of bottlenecks then go through the final
 * layer alone. Methods that are not const share State's `outputs` vector, each run overwriting the
 * last one's results, so their calls must not overlap.
 */
#include "tf/retrain_session.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/failure.h"
#include "tf/bottleneck_computation.h"
#include "tf/evaluation.h"
#include "tf/final_layer.h"
#include "tf/freezing.h"
#include "tf/graph_names.h"
#include "tf/histogram_summaries.h"
#include "tf/input_graphs.h"
#include "tf/library_status.h"
#include "tf/name_scope.h"
#include "tf/operation_builder.h"
#include "tf/retrain_session_state.h"
#include "tf/session_run.h"
#include "tf/summaries.h"
#include "tf/tensor_message.h"
#include "tf/training_graph_state.h"

namespace mlworker::tf {
namespace {

// Runs before the sizes are cast to size_t, where a negative one would turn into a huge number.
// Sizes of at least 1 also keep check_batch from dividing by zero.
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
    // Dividing instead of multiplying keeps an overflowing product from passing as a match. For 3
    // rows of 4 values, 12 passes, 13 leaves a remainder, and 8 gives 2 rows instead of 3.
    if (values.size() % per_row != 0 || values.size() / per_row != batch.rows) {
      throw WorkerError(fmt::format("A batch of {} rows needs {} {} values ({} a row), not {}", batch.rows,
                                    batch.rows * per_row, what, per_row, values.size()));
    }
  };
  check(batch.bottlenecks, bottleneck_size, "bottleneck");
  check(batch.ground_truths, class_count, "ground-truth");
}

// The training graph read by our messages.
GraphMessage training_graph(const Graph& graph) { return GraphMessage::parse(graph.graph_def(), "the training graph"); }

std::vector<float> float_values(const Tensor& tensor) { return tensor.float_values("A fetched tensor"); }

// For tensors of one value; at(0) throws on an empty one instead of reading past its end.
float float_value(const Tensor& tensor) { return float_values(tensor).at(0); }

// The empty shape makes a tensor of rank 0, not a vector of length 1.
Tensor float_scalar(float value) { return Tensor::of_floats({}, {value}); }

std::string string_value(const Tensor& tensor) { return std::string(tensor.string_value("A fetched summary")); }

}  // namespace

// Graphs are compared by address, so an equal copy of the graph does not count. The check comes
// before the operation pointer is used, since such a pointer means something only within its own
// graph.
TF_Output RetrainSession::output_of(const TrainingGraph& graph, const GraphTensor& tensor) {
  if (tensor.graph_ != &graph) throw WorkerError("The tensor " + tensor.name() + " belongs to another graph");
  return TF_Output{tensor.operation_, tensor.index_};
}

// The tensor is made over the caller's own memory, so `values` must stay alive and unchanged until
// the run it is fed to has ended.
Tensor borrowed_tensor(std::size_t rows, std::size_t columns, const FeedValues& values) {
  if (values.size() != rows * columns || values.empty()) {
    throw WorkerError(fmt::format("A tensor of {} x {} values cannot be made of {}", rows, columns, values.size()));
  }
  return Tensor::borrowing_floats({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(columns)}, values.data(),
                                  values.size());
}

// Expects a batch that check_batch has accepted. The feeds point into the batch, so it must
// outlive the run.
std::vector<Feed> RetrainSession::State::batch_feeds(const Batch& batch) const {
  std::vector<Feed> feeds;
  feeds.push_back({bottleneck_input, borrowed_tensor(batch.rows, bottleneck_size, batch.bottlenecks)});
  feeds.push_back({ground_truth_input, borrowed_tensor(batch.rows, class_count, batch.ground_truths)});
  return feeds;
}

// The order matters: the layer is checked before anything is built, every node is added before the
// session opens, and the initialisers run last. An exception on the way leaves no object, and the
// base network that was taken over is destroyed with the state.
RetrainSession::RetrainSession(std::unique_ptr<TrainingGraph> base, const GraphTensor& resized_input,
                               const GraphTensor& bottleneck, const ImagePreparation& input,
                               const FinalLayerSpec& layer, const std::optional<Distortions>& distortions)
    : state_(std::make_unique<State>()) {
  check_layer(layer);
  State& s = *state_;
  // Moving the pointer does not move the graph object, so the address that output_of compares for
  // `resized_input` and `bottleneck` still matches below.
  s.base = std::move(base);
  s.bottleneck_size = static_cast<std::size_t>(layer.bottleneck_size);
  s.class_count = static_cast<std::size_t>(layer.class_count);
  s.output_node = layer.final_tensor_name;
  s.preparation = input;

  Graph& graph = s.graph();
  // A digest worked out ahead holds its own reference to the graph as read.
  s.base->state_->as_read.reset();
  GraphNames names;
  const NameScope root(graph, names);
  root.learn_library_names();
  s.resized_input = output_of(*s.base, resized_input);
  s.bottleneck = output_of(*s.base, bottleneck);

  const DecodingGraph decoding = add_decoding_graph(root, input);
  s.jpeg_input = decoding.jpeg_input;
  s.decoded_image = decoding.image;
  // Without distortions `distortion_fetches` stays empty, which is how
  // distorted_bottleneck_of_jpeg knows that it cannot run.
  if (distortions) {
    const DistortionGraph distortion = add_distortion_graph(root, *distortions, input);
    s.distortion_input = distortion.jpeg_input;
    s.distortion_fetches = {distortion.image};
  }

  // The final layer and the evaluation both receive this collection, so the merge must follow
  // both; a summary added after it would be missing from the merged output.
  Summaries summaries;
  const FinalLayer final_layer = add_final_layer(root, layer, s.bottleneck, summaries);
  const EvaluationStep evaluation = add_evaluation(root, final_layer.output, final_layer.ground_truth_input, summaries);
  const TF_Output merged = summaries.merge(root);
  // A node that does nothing but depend on every initialiser, so that running this one target sets
  // all the variables.
  OperationBuilder init_builder = root.add("NoOp", "init");
  for (TF_Operation* initializer : final_layer.initializers) init_builder.control_input(initializer);
  TF_Operation* init = init_builder.finish();
  s.output = final_layer.output;

  s.bottleneck_input = final_layer.bottleneck_input;
  s.ground_truth_input = final_layer.ground_truth_input;
  // Holds the summaries alone, with the step kept apart as a target: evaluate_in_chunks fetches
  // this list without the target and so writes summaries without training.
  s.train_fetches = {merged};
  s.train_targets = {final_layer.train_step};
  // evaluate reads these by position: 0 accuracy, 1 cross entropy, 2 predictions, 3 confidences.
  // Reordering the list here means changing the indices there.
  s.evaluation_fetches = {evaluation.accuracy, final_layer.cross_entropy, evaluation.prediction, final_layer.output};
  s.evaluation_summary_fetches = s.evaluation_fetches;
  // Appended last, as output 4, so that positions 0 to 3 are the same with and without summaries.
  s.evaluation_summary_fetches.push_back(merged);
  s.prediction_fetches = {evaluation.prediction, final_layer.output};
  // Empty when the layer has no quantisation ranges. Otherwise move_ranges_once takes the last
  // entry for the logits and those before it for the parameters, so the order must be kept.
  s.ranges = final_layer.ranges;

  // The summaries of every training step hold histograms of the final layer's weights.
  use_quick_histogram_summaries();
  s.session = std::make_unique<Session>(graph, network_session_config(), "Cannot start the training session");
  // Nothing is fed or fetched; the run is made for its effect on the variables, which later runs
  // read.
  s.run({}, {}, {init}, nullptr, "the final layer's initialisation").check("Cannot initialise the final layer");
}

// Defined here, where State is a complete type, because the header only declares it and unique_ptr
// needs the full type to delete it.
RetrainSession::~RetrainSession() = default;

std::vector<float> RetrainSession::bottleneck_of_jpeg(const std::string& jpeg_bytes) const {
  // Feeds and outputs of its own, so that several threads may run images at once.
  const State& s = *state_;
  std::vector<Feed> jpeg;
  jpeg.push_back({s.jpeg_input, Tensor::of_string(jpeg_bytes)});
  std::vector<Tensor> outputs;
  s.run(std::move(jpeg), {s.decoded_image}, {}, &outputs, "the decoding graph").check("Cannot decode the image");
  std::vector<Feed> image;
  // The image is moved into the feed before the same vector receives the second run's result.
  image.push_back({s.resized_input, std::move(outputs[0])});
  s.run(std::move(image), {s.bottleneck}, {}, &outputs, "the base network")
      .check("Cannot compute the bottleneck of the image");
  // Every dimension is of size 1 but the bottleneck's own, so its values in order are
  // the squeezed tensor.
  return float_values(outputs[0]);
}

// Unlike bottleneck_of_jpeg this writes to the shared `outputs`, so two calls must not run at
// once.
std::vector<float> RetrainSession::distorted_bottleneck_of_jpeg(const std::string& jpeg_bytes) {
  State& s = *state_;
  if (s.distortion_fetches.empty()) throw WorkerError("This training session was built without distortions");
  std::vector<Feed> jpeg;
  jpeg.push_back({s.distortion_input, Tensor::of_string(jpeg_bytes)});
  s.run(std::move(jpeg), s.distortion_fetches, {}, &s.outputs, "the distortion graph").check_library();
  std::vector<Feed> image;
  image.push_back({s.resized_input, std::move(s.outputs[0])});
  s.run(std::move(image), {s.bottleneck}, {}, &s.outputs, "the base network").check_library();
  return float_values(s.outputs[0]);
}

std::string RetrainSession::train_step(const Batch& batch) {
  State& s = *state_;
  check_batch(batch, s.bottleneck_size, s.class_count);
  // The training step is a target and yields no tensor, so the summary is the only output.
  s.run(s.batch_feeds(batch), s.train_fetches, s.train_targets, &s.outputs, "a training step", s.layer_scheduling)
      .check("Cannot run a training step");
  return string_value(s.outputs[0]);
}

// Runs no training target, so the weights and biases stay as they are. The ranges of a quantised
// layer do move in this run; output_as_it_stands feeds them to prevent that.
Evaluation RetrainSession::evaluate(const Batch& batch, bool with_summary) {
  State& s = *state_;
  check_batch(batch, s.bottleneck_size, s.class_count);
  s.run(s.batch_feeds(batch), with_summary ? s.evaluation_summary_fetches : s.evaluation_fetches, {}, &s.outputs,
        "an evaluation", s.layer_scheduling)
      .check("Cannot evaluate the final layer");
  Evaluation evaluation;
  evaluation.accuracy = float_value(s.outputs[0]);
  evaluation.cross_entropy = float_value(s.outputs[1]);
  evaluation.predictions = float_values(s.outputs[2]);
  evaluation.confidences = float_values(s.outputs[3]);
  if (with_summary) evaluation.summary = string_value(s.outputs[4]);
  return evaluation;
}

namespace {

// Feeds of tensors held fixed for a run: each a scalar of its value.
std::vector<Feed> held_feeds(const std::vector<std::pair<TF_Output, float>>& held) {
  std::vector<Feed> feeds;
  for (const auto& [tensor, value] : held) feeds.push_back({tensor, float_scalar(value)});
  return feeds;
}

}  // namespace

BatchEvaluation RetrainSession::evaluate_in_chunks(BatchChunks& chunks, bool with_summary,
                                                   const ChunkPredictions& on_chunk) {
  State& s = *state_;
  // Being on the last chunk at the start means that there is only one, so a single run gives the
  // exact accuracy, loss and summaries.
  if (chunks.last()) {
    const Batch& batch = chunks.chunk();
    Evaluation evaluation = evaluate(batch, with_summary);
    on_chunk(evaluation.predictions, evaluation.confidences);
    return BatchEvaluation{evaluation.accuracy, static_cast<std::int64_t>(batch.rows), std::move(evaluation.summary)};
  }

  // This makes a full pass over the chunks and rewinds them, so the loop below starts at the first
  // chunk again.
  const std::vector<std::pair<TF_Output, float>> held =
      s.ranges.empty() ? std::vector<std::pair<TF_Output, float>>{} : move_ranges_once(chunks);
  // Counting cells weighs chunks by their size. With 2 classes, a chunk of 3 rows with 6 of 6
  // right and one of 1 row with 1 of 2 right give 7 of 8, or 0.875; the mean of the two accuracies
  // would be 0.75.
  std::int64_t right = 0;
  std::int64_t cells = 0;
  BatchEvaluation result;
  for (;;) {
    const Batch& chunk = chunks.chunk();
    check_batch(chunk, s.bottleneck_size, s.class_count);
    std::vector<Feed> feeds = held_feeds(held);
    // The ground truths are not fed, since the fetched predictions do not depend on them; they are
    // compared below instead.
    feeds.push_back({s.bottleneck_input, borrowed_tensor(chunk.rows, s.bottleneck_size, chunk.bottlenecks)});
    s.run(std::move(feeds), s.prediction_fetches, {}, &s.outputs, "the evaluation of a chunk", s.layer_scheduling)
        .check("Cannot evaluate the final layer");
    const std::vector<float> predictions = float_values(s.outputs[0]);
    const std::vector<float> confidences = float_values(s.outputs[1]);
    // check_batch has made sure of rows x class_count ground truths, one for each prediction, so
    // the index fits both. Exact comparison works because the predictions are already rounded.
    for (std::size_t i = 0; i < predictions.size(); ++i) right += predictions[i] == chunk.ground_truths[i] ? 1 : 0;
    cells += static_cast<std::int64_t>(predictions.size());
    result.rows += static_cast<std::int64_t>(chunk.rows);
    on_chunk(predictions, confidences);
    // Leaving before next() keeps `chunks` on the last chunk, which the summary run below uses.
    if (chunks.last()) break;
    chunks.next();
  }
  result.accuracy = share_of_cells(right, cells);

  if (with_summary) {
    const Batch& last = chunks.chunk();
    // The ranges are held here too, or this extra run would move them a second time.
    std::vector<Feed> feeds = held_feeds(held);
    feeds.push_back({s.bottleneck_input, borrowed_tensor(last.rows, s.bottleneck_size, last.bottlenecks)});
    feeds.push_back({s.ground_truth_input, borrowed_tensor(last.rows, s.class_count, last.ground_truths)});
    // Evaluation fetch 0 is the accuracy; feeding it makes its summary show the whole batch's
    // value instead of the last chunk's.
    feeds.push_back({s.evaluation_fetches[0], float_scalar(result.accuracy)});
    s.run(std::move(feeds), s.train_fetches, {}, &s.outputs, "the evaluation's summaries", s.layer_scheduling)
        .check("Cannot write the evaluation's summaries");
    result.summary = string_value(s.outputs[0]);
  }
  return result;
}

// Works in two runs for a quantised layer, first reading the range variables and then feeding
// their values in place of the moving averages; without ranges the first is skipped.
std::vector<float> RetrainSession::output_as_it_stands(const Batch& batch) {
  State& s = *state_;
  check_batch(batch, s.bottleneck_size, s.class_count);
  std::vector<std::pair<TF_Output, float>> held;
  if (!s.ranges.empty()) {
    // Every range fed as its variable holds it, so that no moving average takes a step.
    std::vector<TF_Output> variables;
    // Laid out as min, max, min, max, so range i is found at outputs 2i and 2i + 1; range 1, for
    // example, is at 2 and 3.
    for (const QuantizationRange& range : s.ranges)
      variables.insert(variables.end(), {range.min_variable, range.max_variable});
    s.run({}, variables, {}, &s.outputs, "the quantisation ranges", s.layer_scheduling)
        .check("Cannot read the quantisation ranges");
    for (std::size_t i = 0; i < s.ranges.size(); ++i) {
      // Copied out as plain floats because the next run reuses `outputs`.
      held.emplace_back(s.ranges[i].min, float_value(s.outputs[2 * i]));
      held.emplace_back(s.ranges[i].max, float_value(s.outputs[2 * i + 1]));
    }
  }
  std::vector<Feed> feeds = held_feeds(held);
  feeds.push_back({s.bottleneck_input, borrowed_tensor(batch.rows, s.bottleneck_size, batch.bottlenecks)});
  s.run(std::move(feeds), {s.output}, {}, &s.outputs, "the layer's output", s.layer_scheduling)
      .check("Cannot run the final layer");
  return float_values(s.outputs[0]);
}

// The logits' range is taken over every chunk, with the weights and the biases
// quantised on their moved ranges, before it moves; the chunks are then rewound.
std::vector<std::pair<TF_Output, float>> RetrainSession::move_ranges_once(BatchChunks& chunks) {
  // Call only with at least one range, as evaluate_in_chunks does, because back() below needs one.
  State& s = *state_;
  std::vector<Tensor>& outputs = s.outputs;
  std::vector<std::pair<TF_Output, float>> held;
  // Pairs tensor i with output i, so it is valid only straight after a run that fetched exactly
  // this list.
  const auto hold = [&](const std::vector<TF_Output>& tensors) {
    for (std::size_t i = 0; i < tensors.size(); ++i) held.emplace_back(tensors[i], float_value(outputs[i]));
  };
  std::vector<TF_Output> parameter_ranges;
  // Stops before the last range, that of the logits. Three ranges give four tensors here: the min
  // and max of the first two.
  for (std::size_t i = 0; i + 1 < s.ranges.size(); ++i) {
    parameter_ranges.insert(parameter_ranges.end(), {s.ranges[i].min, s.ranges[i].max});
  }
  // Fetching a range's min and max is what moves it, so this must happen once only. No batch is
  // fed because these ranges depend on the parameters alone.
  s.run({}, parameter_ranges, {}, &outputs, "the quantisation ranges", s.layer_scheduling)
      .check("Cannot move the quantisation ranges");
  hold(parameter_ranges);

  const QuantizationRange& logits = s.ranges.back();
  float batch_min = 0;
  float batch_max = 0;
  for (bool first = true;; first = false) {
    const Batch& chunk = chunks.chunk();
    check_batch(chunk, s.bottleneck_size, s.class_count);
    // With the parameter ranges held and only the batch's own min and max fetched, this pass moves
    // no range however many chunks there are.
    std::vector<Feed> feeds = held_feeds(held);
    feeds.push_back({s.bottleneck_input, borrowed_tensor(chunk.rows, s.bottleneck_size, chunk.bottlenecks)});
    s.run(std::move(feeds), {logits.batch_min, logits.batch_max}, {}, &outputs, "the range of the logits",
          s.layer_scheduling)
        .check("Cannot take the range of the logits");
    const float chunk_min = float_value(outputs[0]);
    const float chunk_max = float_value(outputs[1]);
    // The first chunk sets the range instead of being compared with the starting zeros. Chunks of
    // [2, 5] and [1, 4] give [1, 5]; starting from 0 would give [0, 5].
    batch_min = first ? chunk_min : std::min(batch_min, chunk_min);
    batch_max = first ? chunk_max : std::max(batch_max, chunk_max);
    if (chunks.last()) break;
    chunks.next();
  }
  chunks.rewind();

  const std::vector<TF_Output> logit_range = {logits.min, logits.max};
  // The combined extremes stand in for those of a single batch, so the moving average takes one
  // step for all chunks and needs no bottlenecks fed.
  s.run(held_feeds({{logits.batch_min, batch_min}, {logits.batch_max, batch_max}}), logit_range, {}, &outputs,
        "the range of the logits", s.layer_scheduling)
      .check("Cannot move the range of the logits");
  // Adds to the parameter ranges already held, so the caller gets every range fixed at its moved
  // value.
  hold(logit_range);
  return held;
}

std::string RetrainSession::frozen_graph() const {
  const State& s = *state_;
  // freeze_graph asks for the variables by name through this function, and the values go back in
  // the order of the names.
  const VariableValues values = [&s](const std::vector<std::string>& variables) {
    std::vector<TF_Output> fetches;
    for (const std::string& variable : variables) fetches.push_back(s.graph().output(variable));
    std::vector<Tensor> tensors;
    // One run reads all the variables, into a vector of its own so that the shared `outputs` is
    // left alone.
    s.run({}, fetches, {}, &tensors, "the variables' read for freezing").check_library();
    std::vector<TensorMessage> read;
    for (const Tensor& tensor : tensors) {
      const auto* bytes = static_cast<const char*>(tensor.data());
      // The bytes are copied into the message, which therefore does not depend on the tensor once
      // `tensors` is gone.
      read.push_back(TensorMessage::of_content(static_cast<int>(tensor.type()), tensor.shape(),
                                               std::string(bytes, TF_TensorByteSize(tensor.get()))));
    }
    return read;
  };
  // Only what the output needs is read of the training graph, and its nodes move into the
  // frozen graph before the frozen graph's bytes are written.
  const GraphMessage frozen = freeze_graph(s.graph().message_needed_by(s.output.oper), s.output_node, values);
  return frozen.bytes("the trained graph");
}

// The initialisation run is over before this can be called, so a new limit applies to later runs
// only.
void RetrainSession::set_run_limit(std::chrono::milliseconds limit) { state_->run_limit = limit; }

// Serialises and parses the whole training graph on each call. The inner call needs its `tf::`
// prefix, since inside the class the plain name finds this member.
std::optional<Sha256Digest> RetrainSession::bottleneck_computation() const {
  const State& s = *state_;
  // Only the base network's nodes decide a bottleneck, and they are the same in the
  // training graph as in the file.
  return tf::bottleneck_computation(training_graph(s.graph()), tensor_name(s.resized_input), tensor_name(s.bottleneck),
                                    s.preparation);
}

std::future<std::optional<Sha256Digest>> RetrainSession::bottleneck_computation_ahead(const TrainingGraph& base,
                                                                                      const GraphTensor& resized_input,
                                                                                      const GraphTensor& bottleneck,
                                                                                      const ImagePreparation& input) {
  // A shared reference of its own keeps the message alive for the thread after the constructor
  // drops the one held by the base.
  std::shared_ptr<const GraphMessage> graph = base.state_->as_read;
  if (!graph) throw WorkerError("The base network's digest is worked out ahead only before its session is built");
  // The captures are evaluated in the calling thread, so a tensor of another graph throws here and
  // not through the future. The thread then works on its own copies and never touches `base`.
  return std::async(std::launch::async,
                    [graph = std::move(graph), resized = tensor_name(output_of(base, resized_input)),
                     cut = tensor_name(output_of(base, bottleneck)),
                     preparation = input] { return tf::bottleneck_computation(*graph, resized, cut, preparation); });
}

std::string RetrainSession::graph_def() const { return state_->graph().graph_def(); }

}  // namespace mlworker::tf
