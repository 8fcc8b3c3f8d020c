// Batches for training steps, validations and the final test: bottlenecks from the
// cache, or, when training on distorted images, computed afresh from varied copies.
//
// A drawn example picks its label first, uniformly among the C labels, then an image
// index uniformly in 0 ... kMaxImagesPerLabel, which image_path_of reduces modulo
// the label's list; so every label is drawn equally often whatever the size of its set.
// Draws are independent: a batch may hold an image twice. "Every entry" (a negative
// batch size) takes each label in order and each position of its list in order, so an
// image listed under two labels occurs twice.
//
// A cached example's bottleneck comes from the run's cache (bottleneck_cache.h: memory,
// else its file, created when missing); a distorted example's is computed from the image
// file through the distortion graph and the base network, every time, and never kept.
// The ground truth comes from the table by file name. Each draw finds its image once.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "retrain/bottleneck_cache.h"
#include "retrain/flags.h"
#include "retrain/image_sets.h"
#include "tf/batch.h"

namespace mlworker::retrain {

// 1.0 at the index of every label that lists the image whose file name is the last
// component of `image_path`, 0.0 elsewhere; `class_count` values. A name the table does
// not know is a WorkerError.
std::vector<float> ground_truth_row(const GroundTruths& ground_truths, std::size_t class_count,
                                    const std::string& image_path);

struct DrawnBatch {
  tf::Batch examples;                    // bottlenecks and ground truths, in drawing order
  std::vector<std::string> image_paths;  // the image of each row
};

// Values of one chunk of a batch drawn in chunks, bottlenecks and ground truths
// together: a chunk holds as many rows as keep rows x (B + C) within this, and at least
// one. 2^22 32-bit floats are 16 MiB; an evaluation holds the chunk, its copy fed to the
// session and a few rows x C tensors of the layer (README, "Memory of a run"). The
// default validation batch of 100 rows stays one chunk, one run as before, up to 39 894
// labels on a bottleneck of 2048.
inline constexpr std::size_t kMaxChunkValues = std::size_t{1} << 22;

class BatchSampler;

// A cached batch drawn a chunk at a time, for evaluations whose batch is too large to
// hold whole: the rows of draw_cached_batch(how_many, category), from the
// same draws in the same order, at most BatchSampler::rows_per_chunk() of them a chunk.
// The first chunk is drawn when the ChunkedBatch is made; it has no rows when the batch
// has none. Rewinding restores the sampler's random generator to where the first draw
// found it, so the chunks are drawn again as they were, and the generator ends where
// one drawing would leave it. The sampler must outlive the ChunkedBatch.
class ChunkedBatch : public tf::BatchChunks {
 public:
  ChunkedBatch(BatchSampler& sampler, const BatchSize& how_many, Category category, std::size_t rows_per_chunk);

  const tf::Batch& chunk() const override { return drawn_.examples; }
  bool last() const override;
  void next() override;
  void rewind() override;

  // The chunk at hand, with the paths of its images.
  const DrawnBatch& drawn() const { return drawn_; }
  // The same, handed over; the ChunkedBatch then holds an empty chunk.
  DrawnBatch take() { return std::exchange(drawn_, DrawnBatch{}); }

 private:
  void draw_chunk();
  // Moves the position of an every-entry batch past labels whose list has no more entries.
  void skip_spent_labels();

  BatchSampler& sampler_;
  BatchSize how_many_;
  Category category_;
  std::size_t rows_per_chunk_;
  std::mt19937_64 start_;  // the generator before the first draw
  // Every entry: the label and position of the next entry. Counted: the draws made.
  std::size_t label_ = 0;
  std::int64_t position_ = 0;
  std::int64_t drawn_count_ = 0;
  DrawnBatch drawn_;
};

// Draws batches. `cache`, `ground_truths` and `random` must remain live while the
// sampler is in use.
class BatchSampler {
 public:
  // Every bottleneck must hold `bottleneck_size` values. `distorted` computes the
  // bottleneck of a freshly distorted copy of an image given as bytes; without it the
  // sampler draws cached batches only. Chunks hold at most `chunk_values` values.
  BatchSampler(BottleneckCache& cache, const GroundTruths& ground_truths, std::size_t bottleneck_size,
               std::mt19937_64& random, BottleneckFunction distorted = {}, std::size_t chunk_values = kMaxChunkValues);

  // `how_many` draws from `category`, or every entry of it.
  DrawnBatch draw_cached_batch(const BatchSize& how_many, Category category);

  // The same batch a chunk at a time; its first chunk drawn.
  ChunkedBatch draw_cached_batch_in_chunks(const BatchSize& how_many, Category category);

  // Rows of a chunk: chunk_values / (B + C), at least one.
  std::size_t rows_per_chunk() const;

  // Where next_kept_entries goes on: a label and a position in its list.
  struct EntryCursor {
    std::size_t label = 0;
    std::int64_t position = 0;
  };
  // The next chunk (rows_per_chunk() rows at most) of the entries of `category` whose
  // bottleneck the run already holds (BottleneckCache::kept_bottleneck) with the
  // bottleneck size's values, in the every-entry order from `cursor`, which it moves past them: nothing is drawn at
  // random, computed, created or logged. No rows once every entry is passed.
  DrawnBatch next_kept_entries(Category category, EntryCursor& cursor);

  // `how_many` draws from `category`, each image read from its file and passed through
  // `distorted`; "every entry" draws nothing, so the batch is empty. An image file that
  // does not exist is logged at fatal level before its read fails; one whose header
  // claims more pixels than the worker decodes is refused before the computation; what
  // `distorted` throws passes through unchanged (its text is the library's own).
  DrawnBatch draw_distorted_batch(const BatchSize& how_many, Category category);

 private:
  friend class ChunkedBatch;

  // The label and the image index of one random draw.
  std::pair<const LabelImages*, std::int64_t> draw_example();
  void add_example(DrawnBatch& batch, const LabelImages& label, std::int64_t index, Category category);
  void add_distorted_example(DrawnBatch& batch, const LabelImages& label, std::int64_t index, Category category);
  // A row of `bottleneck` and the ground truth of the image named `image_name`.
  void add_row(DrawnBatch& batch, const std::string& image_name, const std::vector<float>& bottleneck);

  // What a row takes of an image besides its bottleneck, worked out at its first draw:
  // a training run draws each image thousands of times.
  struct ImageRow {
    std::string image_path;
    const std::vector<int>* labels;  // the indices of its labels, each below the label count
  };
  const ImageRow& image_row(const std::string& image_name);

  BottleneckCache& cache_;
  const GroundTruths& ground_truths_;
  std::size_t bottleneck_size_;
  std::mt19937_64& random_;
  BottleneckFunction distorted_;
  std::size_t chunk_values_;
  std::unordered_map<std::string, ImageRow> image_rows_;  // by image name
};

}  // namespace mlworker::retrain
