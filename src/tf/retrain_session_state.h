// What a RetrainSession holds, for the TensorFlow layer's own files and tests: the
// graph, its one session, the tensors it feeds and fetches.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tf/bottleneck_computation.h"
#include "tf/final_layer.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/retrain_session.h"
#include "tf/session_run.h"
#include "tf/training_graph_state.h"

namespace mlworker::tf {

// A tensor over values the caller keeps, for a run that reads them where they stand:
// `rows` x `columns` of them, which must be all of `values`. The tensor must not
// outlive them. It does not own them, so no kernel takes their memory over for its
// output; their alignment (FeedValues) spares the library a copy.
Tensor borrowed_tensor(std::size_t rows, std::size_t columns, const FeedValues& values);

struct RetrainSession::State {
  std::unique_ptr<TrainingGraph> base;
  std::size_t bottleneck_size = 0;
  std::size_t class_count = 0;
  std::string output_node;
  ImagePreparation preparation;  // how the decoding graph prepares an image

  Graph& graph() const { return base->state_->graph; }

  TF_Output jpeg_input{};
  TF_Output decoded_image{};
  TF_Output resized_input{};
  TF_Output bottleneck{};
  TF_Output output{};

  std::unique_ptr<Session> session;
  std::chrono::milliseconds run_limit = run_time_limit();  // of each run, tf/session_run.h
  // Of the runs of the final layer alone: training steps, evaluations, range reads.
  RunScheduling layer_scheduling = small_run_scheduling();

  // Fed a batch's bottlenecks and ground truths.
  TF_Output bottleneck_input{};
  TF_Output ground_truth_input{};
  // The feeds of a run on `batch`, borrowed (borrowed_tensor): valid while the batch is.
  std::vector<Feed> batch_feeds(const Batch& batch) const;
  std::vector<TF_Output> train_fetches;               // the merged summaries
  std::vector<TF_Operation*> train_targets;           // the training step
  std::vector<TF_Output> evaluation_fetches;          // accuracy, loss, prediction, output
  std::vector<TF_Output> evaluation_summary_fetches;  // the same and the merged summaries
  TF_Output distortion_input{};                       // JPEG bytes, with distortions
  std::vector<TF_Output> distortion_fetches;          // DistortResult; empty without
  std::vector<TF_Output> prediction_fetches;          // the rounded output and the output

  // With quantize_layer, the tensors of the weights', the biases' and the logits' ranges,
  // in that order; empty otherwise.
  std::vector<QuantizationRange> ranges;
  std::vector<Tensor> outputs;

  // A run of the session within run_limit; `what` names it should it reach the limit.
  LibraryStatus run(std::vector<Feed> feeds, const std::vector<TF_Output>& fetches,
                    const std::vector<TF_Operation*>& targets, std::vector<Tensor>* fetched, const std::string& what,
                    RunScheduling scheduling = RunScheduling::inter_op_pool) const {
    return run_within_limit(*session, std::move(feeds), fetches, targets, fetched, run_limit, what, scheduling);
  }
};

// For tests: the session and the tensors behind a RetrainSession.
struct RetrainSessionAccess {
  static RetrainSession::State& state(RetrainSession& session) { return *session.state_; }

  // A run by tensor and operation names ("<operation>:<index>"); a WorkerError in the
  // library's words when it fails.
  static std::vector<Tensor> run(RetrainSession& session, std::vector<std::pair<std::string, Tensor>> feeds,
                                 const std::vector<std::string>& fetches,
                                 const std::vector<std::string>& targets = {}) {
    const RetrainSession::State& s = state(session);
    std::vector<Feed> inputs;
    for (auto& [name, value] : feeds) inputs.push_back({s.graph().output(name), std::move(value)});
    std::vector<TF_Output> outputs;
    for (const std::string& name : fetches) outputs.push_back(s.graph().output(name));
    std::vector<TF_Operation*> operations;
    for (const std::string& name : targets) operations.push_back(s.graph().operation(name));
    std::vector<Tensor> fetched;
    s.run(std::move(inputs), outputs, operations, &fetched, "a test's run").check_library();
    return fetched;
  }
};

}  // namespace mlworker::tf
