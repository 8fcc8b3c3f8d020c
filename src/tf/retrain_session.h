// The training graph of a retrain run and its one session.
//
// Built on the imported base network (TrainingGraph), in this order and with these
// node names (a scope or node name already taken in the graph, regardless of case, or
// the scope of a node in it, gets the first free of "<name>_1", "<name>_2", ...; see
// graph_names.h):
//
//   decoding     DecodeJPGInput (string placeholder) -> DecodeJpeg (input_depth channels)
//                -> float -> [1, h, w, d] -> ResizeBilinear to [input_height, input_width]
//                -> minus input_mean, times 1.0 / input_std
//   distortion   only with Distortions: DistortJPGInput -> ... -> DistortResult, the
//                image cropped, rescaled, mirrored and brightened at random (input_graphs.h)
//   final layer  input/BottleneckInputPlaceholder  PlaceholderWithDefault of the
//                                                  bottleneck tensor, float [?, B]
//                input/GroundTruthInput            float [?, C]
//                final_training_ops/weights/final_weights   [B, C], truncated normal, stddev 0.001
//                final_training_ops/biases/final_biases     [C], zeros
//                final_training_ops/Wx_plus_b/add           logits = input x weights + biases
//                <final_tensor_name>                        sigmoid of the logits, root scope
//                cross_entropy/Mean                         mean sigmoid cross-entropy over all
//                                                           batch x label cells, in its stable form
//                train/GradientDescent                      gradient descent on weights and biases
//                with quantize_layer, the weights, the biases and the logits are each
//                fake-quantised on moving-average ranges below their own scope
//                (.../MovingAvgQuantize, see final_layer.h), and the layer computes with
//                the quantised values
//   evaluation   accuracy/correct_prediction (round half to even, then equal), accuracy/accuracy
//   summaries    merged into Merge/MergeSummary; a summary's tag is its unique node name:
//                  final_training_ops/{weights,biases}/summaries/{mean_1,stddev_1,max_1,min_1,histogram}
//                  final_training_ops/Wx_plus_b/pre_activations, activations,
//                  cross_entropy_1, accuracy_1
//                (mean_1, max_1 and min_1 because the scope holds the reductions Mean, Max and
//                Min; stddev_1, cross_entropy_1 and accuracy_1 because of the scopes of those names);
//                with quantize_layer, each of weights and biases has the summaries of its
//                quantised value first and then those of the variable, in summaries_1/
//
// On Inception v3 the decoding nodes become DecodeJpeg_1 and so on; on Mobilenet, whose
// input node is "input", the inputs' scope becomes input_1.
//
// `final_tensor_name` is never renamed: a name that is not a valid node name or is
// already taken in the graph is a WorkerError, because the labelling job looks the
// output up by the name recorded in model.json.
//
// Everything is built before the session opens; the variables are then initialised.
// One RetrainSession serves the whole run; it must outlive every call into it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "tf/batch.h"
#include "tf/graph_parts.h"
#include "tf/image_preparation.h"
#include "tf/training_graph.h"

struct TF_Output;

namespace mlworker::tf {

class RetrainSession {
 public:
  // Builds the decoding graph, with `distortions` the distortion graph, the final layer,
  // the evaluation and the merged summaries on `base` (taken over), opens the session
  // and initialises the variables. `resized_input` and `bottleneck` are tensors of
  // `base`: a tensor of another graph is a WorkerError, and so is an `input` whose last
  // step is not Scaling::multiply_by_reciprocal.
  RetrainSession(std::unique_ptr<TrainingGraph> base, const GraphTensor& resized_input, const GraphTensor& bottleneck,
                 const ImagePreparation& input, const FinalLayerSpec& layer,
                 const std::optional<Distortions>& distortions = std::nullopt);
  ~RetrainSession();
  RetrainSession(const RetrainSession&) = delete;
  RetrainSession& operator=(const RetrainSession&) = delete;

  // JPEG bytes -> the decoding graph -> the base network -> the bottleneck with every
  // dimension of size 1 dropped (B values). A failure of the library is a WorkerError
  // with its text. Safe to call from several threads at once: each call is two runs of
  // batch 1 on the one session, as the library allows, and gives the values of a call
  // made alone.
  std::vector<float> bottleneck_of_jpeg(const std::string& jpeg_bytes) const;

  // The same through the distortion graph: a freshly varied copy on every call. A
  // failure of the library is a WorkerError with its text alone, as it comes; a
  // session built without distortions is a WorkerError, before any run.
  std::vector<float> distorted_bottleneck_of_jpeg(const std::string& jpeg_bytes);

  // One training step: the merged summaries and the training step in one run, fed the
  // batch. Returns the serialized summary. An empty batch is a WorkerError, before any run.
  std::string train_step(const Batch& batch);

  // Accuracy, loss and predictions on the batch; with `with_summary` the merged
  // summaries are run in the same run. An empty batch is a WorkerError, before any run.
  Evaluation evaluate(const Batch& batch, bool with_summary);

  // Accuracy, and the summaries when asked, of the batch that `chunks` hand over.
  //
  // A batch of one chunk is one evaluate(), its accuracy and summaries that run's. A
  // batch of several is run a chunk at a time, fetching only the rounded predictions:
  // its right cells are counted as integers over all chunks and the accuracy is
  // share_of_cells of them, bit for bit the one run's while the batch holds fewer than
  // 2^24 cells. Its summaries come from one more run, on the last chunk, with the whole
  // batch's accuracy fed in place of the chunk's: the accuracy scalar is the batch's,
  // the histograms of the logits and the output and the cross entropy are the last
  // chunk's.
  //
  // With quantize_layer the three ranges move once per evaluation, as in one run: the
  // weights' and the biases' by their values, the logits' by their range over every
  // chunk, so the chunks are handed over twice (the first pass for that range, then
  // `chunks` is rewound); every chunk is then quantised on the moved ranges, held fixed.
  //
  // `on_chunk` receives every chunk's predictions while it is at hand, in order. A chunk
  // without rows or whose values do not fit is a WorkerError before it runs.
  BatchEvaluation evaluate_in_chunks(BatchChunks& chunks, bool with_summary, const ChunkPredictions& on_chunk);

  // The layer's output for the batch (rows x C) with the weights, biases and ranges as
  // they stand: a quantised layer quantises on its ranges as its variables hold them, and
  // no moving average moves. Nothing of the layer changes. A batch without rows or whose
  // values do not fit is a WorkerError before it runs.
  std::vector<float> output_as_it_stands(const Batch& batch);

  // The graph frozen for labelling: only what <final_tensor_name> needs, each variable a
  // constant holding its current value; serialized GraphDef bytes.
  std::string frozen_graph() const;

  // The digest of what decides bottleneck_of_jpeg's values (tf/bottleneck_computation.h);
  // nothing when they depend on a stateful operation.
  std::optional<Sha256Digest> bottleneck_computation() const;

  // What bottleneck_computation will give for a session built on `base` with these
  // tensors and input, worked out in a thread of its own from the base network as it was
  // read, so that the images download meanwhile. The thread reads nothing that building
  // on the graph or making the session changes; the future waits for it when it is gone.
  // Only before a session is built on `base` (a WorkerError after).
  static std::future<std::optional<Sha256Digest>> bottleneck_computation_ahead(const TrainingGraph& base,
                                                                               const GraphTensor& resized_input,
                                                                               const GraphTensor& bottleneck,
                                                                               const ImagePreparation& input);

  // The whole graph as built (for the training event file).
  std::string graph_def() const;

  // Every run of the session after this call - decoding, bottlenecks, distortions,
  // steps, evaluations, the read of the variables for freezing - lasts at most `limit`
  // (tf/session_run.h), run_time_limit() unless set; one that reaches it is a WorkerError
  // naming the run and the limit.
  void set_run_limit(std::chrono::milliseconds limit);

 private:
  friend struct RetrainSessionAccess;  // tests (see retrain_session_state.h)
  struct State;
  // The output `tensor` stands for; a WorkerError when it is not one of `graph`'s.
  static TF_Output output_of(const TrainingGraph& graph, const GraphTensor& tensor);
  // Moves every quantisation range once, as one run over the whole batch would: each
  // range's `min` and `max` with the value that holds it so moved. Leaves `chunks` rewound.
  std::vector<std::pair<TF_Output, float>> move_ranges_once(BatchChunks& chunks);
  std::unique_ptr<State> state_;
};

}  // namespace mlworker::tf
