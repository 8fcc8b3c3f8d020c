// What a RetrainSession holds, for the TensorFlow layer's own files and tests: the
// graph, its one session, the names of the tensors it feeds and fetches, and the
// feeds of a batch.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/public/session.h"
#include "tf/bottleneck_computation.h"
#include "tf/retrain_session.h"
#include "tf/session_run.h"

namespace mlworker::tf {

// A tensor over values the caller keeps, for a run that reads them where they stand:
// `rows` x `columns` of them, which must be all of `values`. The tensor must not
// outlive them. It does not own them, so no kernel takes their memory over for its
// output.
tensorflow::Tensor borrowed_tensor(std::size_t rows, std::size_t columns, const FeedValues& values);

struct RetrainSession::State {
  std::unique_ptr<TrainingGraph> base;
  std::size_t bottleneck_size = 0;
  std::size_t class_count = 0;
  std::string output_node;
  Preparation preparation;  // how the decoding graph prepares an image

  // Tensor names, "<node>:<index>".
  std::string jpeg_input;
  std::string decoded_image;
  std::string resized_input;
  std::string bottleneck;
  std::string output;

  tensorflow::GraphDef graph_def;
  OwnedSession session;
  std::chrono::milliseconds run_limit = run_time_limit();  // of each run, tf/session_run.h
  // Of the runs of the final layer alone: training steps, evaluations, range reads.
  RunScheduling layer_scheduling = small_run_scheduling();

  // Fed a batch's bottlenecks and ground truths.
  std::string bottleneck_input;
  std::string ground_truth_input;
  // The feeds of a run on `batch`, borrowed (borrowed_tensor): valid while the batch is.
  Feeds batch_feeds(const Batch& batch) const;
  std::vector<std::string> train_fetches;                                // the merged summaries
  std::vector<std::string> train_targets;                                // the training step
  std::vector<std::string> evaluation_fetches;                           // accuracy, loss, prediction, output
  std::vector<std::string> evaluation_summary_fetches;                   // the same and the merged summaries
  std::vector<std::pair<std::string, tensorflow::Tensor>> jpeg_feed;     // JPEG bytes
  std::vector<std::pair<std::string, tensorflow::Tensor>> image_feed;    // the decoded image
  std::vector<std::string> decoding_fetches;                             // the decoded image
  std::vector<std::pair<std::string, tensorflow::Tensor>> distort_feed;  // JPEG bytes, with distortions
  std::vector<std::string> distortion_fetches;                           // DistortResult; empty without
  std::vector<std::string> bottleneck_fetches;                           // the bottleneck
  std::vector<std::string> prediction_fetches;                           // the rounded output and the output

  // With quantize_layer, the tensors of the weights', the biases' and the logits' ranges
  // (QuantizationRange in final_layer.h), in that order; empty otherwise.
  struct RangeNames {
    std::string batch_min;
    std::string batch_max;
    std::string min;
    std::string max;
    std::string min_variable;
    std::string max_variable;
  };
  std::vector<RangeNames> ranges;
  // Feeds of the ranges' `min` and `max` that hold them as an evaluation in chunks moved them.
  std::vector<std::pair<std::string, tensorflow::Tensor>> held_ranges;
  std::vector<tensorflow::Tensor> outputs;
};

// For tests: the session and the names behind a RetrainSession.
struct RetrainSessionAccess {
  static RetrainSession::State& state(RetrainSession& session) { return *session.state_; }
};

}  // namespace mlworker::tf
