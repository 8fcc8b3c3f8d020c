// Batches for training steps, validations and the final test: bottlenecks from the
// cache, or, when training on distorted images, computed afresh from varied copies.
//
// A drawn example picks its label first, uniformly among the C labels, then an image
// index uniformly in 0 ... MAX_NUM_IMAGES_PER_CLASS, which get_image_path reduces modulo
// the label's list; so every label is drawn equally often whatever the size of its set.
// Draws are independent: a batch may hold an image twice. "Every entry" (a negative
// batch size) takes each label in order and each position of its list in order, so an
// image listed under two labels occurs twice.
//
// A cached example's bottleneck is read from its file (created when missing); a distorted
// example's is computed from the image file through the distortion graph and the base
// network, every time. The ground truth comes from the table by file name; nothing is
// remembered between batches.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "retrain/bottleneck_cache.h"
#include "retrain/flags.h"
#include "retrain/image_sets.h"
#include "tf/retrain_session.h"

namespace mlworker::retrain {

// 1.0 at the index of every label that lists the image whose file name is the last
// component of `image_path`, 0.0 elsewhere; `class_count` values. A name the table does
// not know is a WorkerError.
std::vector<float> make_ground_truth(const GroundTruths& ground_truths, std::size_t class_count,
                                     const std::string& image_path);

struct DrawnBatch {
  tf::Batch examples;                    // bottlenecks and ground truths, in drawing order
  std::vector<std::string> image_paths;  // the image of each row
};

// Draws batches. `cache`, `ground_truths` and `random` must remain live while the
// sampler is in use.
class BatchSampler {
 public:
  // Every bottleneck must hold `bottleneck_size` values. `distorted` computes the
  // bottleneck of a freshly distorted copy of an image given as bytes; without it the
  // sampler draws cached batches only.
  BatchSampler(BottleneckCache& cache, const GroundTruths& ground_truths, std::size_t bottleneck_size,
               std::mt19937_64& random, BottleneckFunction distorted = {});

  // `how_many` draws from `category`, or every entry of it.
  DrawnBatch get_random_cached_bottlenecks(const BatchSize& how_many, Category category);

  // `how_many` draws from `category`, each image read from its file and passed through
  // `distorted`; "every entry" draws nothing, so the batch is empty. An image file that
  // does not exist is logged at fatal level before its read fails; one whose header
  // claims more pixels than the worker decodes is refused before the computation; what
  // `distorted` throws passes through unchanged (its text is the library's own).
  DrawnBatch get_random_distorted_bottlenecks(const BatchSize& how_many, Category category);

 private:
  template <typename AddExample>
  DrawnBatch draw(std::int64_t how_many, AddExample add_example);
  void add_example(DrawnBatch& batch, const std::string& label_name, std::int64_t index, Category category);
  void add_distorted_example(DrawnBatch& batch, const std::string& label_name, std::int64_t index,
                             Category category);
  // A row of `bottleneck` (floats, or doubles read back from floats) and the image's
  // ground truth.
  template <typename Value>
  void add_row(DrawnBatch& batch, std::string image_path, const std::vector<Value>& bottleneck);

  BottleneckCache& cache_;
  const GroundTruths& ground_truths_;
  std::size_t bottleneck_size_;
  std::mt19937_64& random_;
  BottleneckFunction distorted_;
};

}  // namespace mlworker::retrain
