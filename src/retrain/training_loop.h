// The training run: step after step, a batch of bottlenecks trains the new layer (cached
// ones, or with distortions ones computed afresh from varied copies of the images);
// at every evaluation the layer's accuracy on that batch and on a validation batch is
// logged and reported to the host; now and then the graph so far is kept.
//
// For i from 0 to how_many_training_steps - 1:
//   1. draw a training batch of train_batch_size (distorted when the run distorts,
//      otherwise cached); run the training step on it; its summary goes to the train
//      writer under step i;
//   2. when i is a multiple of eval_step_interval (a real interval uses the real
//      remainder; 0 is a failure at the first step), or i is the last step: log the
//      train accuracy and the cross entropy, evaluate a validation batch of
//      validation_batch_size, always from the cache and drawn in chunks (its summary to
//      the validation writer, under step i), log that accuracy, check for a
//      cancellation, and report (i + 1) * 100 / steps;
//   3. when intermediate_store_frequency is positive, i a multiple of it and i > 0:
//      write the frozen graph to <intermediate_output_graphs_dir>/intermediate_<i>.pb.
//
// Accuracies are the layer's 32-bit values and "times 100" is a 32-bit product,
// formatted afterwards. A batch without examples is a WorkerError before it is run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "tf/retrain_session.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

class BatchSampler;
class TrainingSettings;
struct BatchSize;
class Progress;
struct DrawnBatch;

// The new layer as training drives it. In a run this is the RetrainSession.
class LayerTraining {
 public:
  virtual ~LayerTraining() = default;
  // One gradient-descent step on the batch; returns the serialized summaries of the run.
  virtual std::string train_step(const tf::Batch& batch) = 0;
  // Accuracy, loss and rounded predictions; the summaries too when asked.
  virtual tf::Evaluation evaluate(const tf::Batch& batch, bool with_summary) = 0;
  // The accuracy of a batch handed over in chunks, and the summaries when asked; each
  // chunk's rounded predictions go to `on_chunk` while it is at hand (see
  // RetrainSession::evaluate_in_chunks).
  virtual tf::BatchEvaluation evaluate_in_chunks(tf::BatchChunks& chunks, bool with_summary,
                                                 const tf::ChunkPredictions& on_chunk) = 0;
  // The layer's output for the batch (rows x C), the layer left as it is
  // (RetrainSession::output_as_it_stands).
  virtual std::vector<float> output_as_it_stands(const tf::Batch& batch) = 0;
  // The graph as the labelling job would run it now, serialized.
  virtual std::string frozen_graph() = 0;
};

// The layer of a training session, as the routine trains and evaluates it.
class SessionLayer : public LayerTraining {
 public:
  // `session` must remain live while the SessionLayer is in use.
  explicit SessionLayer(tf::RetrainSession& session) : session_(session) {}
  std::string train_step(const tf::Batch& batch) override { return session_.train_step(batch); }
  tf::Evaluation evaluate(const tf::Batch& batch, bool with_summary) override {
    return session_.evaluate(batch, with_summary);
  }
  tf::BatchEvaluation evaluate_in_chunks(tf::BatchChunks& chunks, bool with_summary,
                                         const tf::ChunkPredictions& on_chunk) override {
    return session_.evaluate_in_chunks(chunks, with_summary, on_chunk);
  }
  std::vector<float> output_as_it_stands(const tf::Batch& batch) override {
    return session_.output_as_it_stands(batch);
  }
  std::string frozen_graph() override { return session_.frozen_graph(); }

 private:
  tf::RetrainSession& session_;
};

// Where summaries go, by step: a TensorFlow event file in a run.
class SummaryWriter {
 public:
  virtual ~SummaryWriter() = default;
  virtual void add_summary(const std::string& summary_bytes, std::int64_t step) = 0;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Everything the loop works with; each must remain live while the loop runs.
struct TrainingRun {
  LayerTraining& layer;
  BatchSampler& batches;
  SummaryWriter& train_writer;
  SummaryWriter& validation_writer;
  Progress& progress;
  Console& console;
  Clock now;
  bool distort = false;  // training batches through the distortion graph
  // Where intermediate_store_frequency saves the graph (run_paths.h).
  std::string intermediate_output_graphs_dir;
};

void run_training_loop(const TrainingSettings& settings, const TrainingRun& run);

// The local date and time as the log lines show it: "2024-03-05 06:07:08.000250", the
// fraction (whole microseconds) left out when it is zero.
std::string log_time(std::chrono::system_clock::time_point time);

// A batch without examples cannot be run: a WorkerError saying which batch and which
// setting made it empty. A `distorted` batch draws nothing for a negative size.
void require_examples(const DrawnBatch& batch, const std::string& what, const BatchSize& size,
                      const std::string& setting, bool distorted);

// The percentage a log line or report shows for an accuracy: a 32-bit product, so 35
// right of 400 shows as 8.8 (a 64-bit product would show 8.7).
inline float percent(float accuracy) { return accuracy * 100.0f; }

}  // namespace mlworker::retrain
