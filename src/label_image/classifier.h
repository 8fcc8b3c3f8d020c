// The model of a labelling job applied to image bytes: the whole graph from the prepared
// image, or, where the model allows it and the bottleneck store holds the image, only
// the layer after its bottleneck, fed the kept values. Both give the same confidences
// bit for bit: an entry is found only under the digest of exactly the computation this
// job would run (tf/bottleneck_computation.h).
//
// The store serves a model whose model.json names, in `bottleneck_tensor_name`, a float
// tensor of fully known shape through which every path from the input to the output
// passes; any other model is labelled from its input alone, as the store never existed.
//
// An image is worked on in two steps, so that the network's runs of several images can
// overlap while the store sees each image at its turn alone: run_ahead() computes what
// the store does not seem to hold (any thread, several at once), confidences() then
// finds, keeps and completes it in the job's own thread, in the images' order. What the
// store and the output see is that of confidences(bytes) called image by image.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bottlenecks/bottleneck_store.h"
#include "tf/image_ops.h"
#include "tf/model_graph.h"

namespace mlworker {
class Console;
}

namespace mlworker::label_image {

// Where the model takes its image and gives its confidences.
struct ModelEnds {
  std::string input_op;  // prefixed
  int input_index = 0;
  std::string output_op;  // prefixed
};

// An image's run ahead of its turn.
struct ImageRun {
  Sha256Digest image{};   // the bytes' digest, with the store
  bool computed = false;  // whether the network ran (or failed)
  std::vector<float> output;
  std::vector<float> cut_values;  // with the store, the bottleneck the run went through
  std::exception_ptr failure;     // the library's, thrown again at the image's turn
};

class Classifier {
 public:
  // `graph` and `console` must remain live while the Classifier is in use. Images are
  // prepared as `preparation` says. `bottleneck` is model.json's bottleneck_tensor_name,
  // when it has one; `store_limit` the limit the request asks of the store, nothing for
  // no store.
  Classifier(tf::FrozenModel& graph, const ModelEnds& ends, const tf::ImagePreparation& preparation,
             const std::optional<std::string>& bottleneck, const std::string& user_data_dir,
             std::optional<std::uint64_t> store_limit, Console& console);

  // The model's output for the image; failures are the library's.
  std::vector<float> confidences(const std::string& image_bytes) {
    return confidences(image_bytes, run_ahead(image_bytes));
  }

  // The run of the image's whole graph, unless the store seems to hold the image; never
  // throws but std::bad_alloc. Safe to call from several threads at once, also while
  // another thread is in confidences().
  ImageRun run_ahead(const std::string& image_bytes);

  // The output for the image whose run ahead gave `run`: from the store's values when it
  // holds them (the run is then not used), else the run's, which the store keeps.
  std::vector<float> confidences(const std::string& image_bytes, ImageRun run);

  // Whether kept bottlenecks are in use (for tests).
  bool uses_store() const { return store_ != nullptr; }

 private:
  // `run` with the network's run of the image's whole graph.
  ImageRun computed(const std::string& image_bytes, ImageRun run);

  tf::FrozenModel& graph_;
  ModelEnds ends_;
  tf::ImagePreparer preparer_;
  std::optional<tf::FrozenModel::Cut> cut_;
  std::unique_ptr<bottlenecks::BottleneckStore> store_;
};

}  // namespace mlworker::label_image
