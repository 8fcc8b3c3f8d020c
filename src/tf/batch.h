// Batches as the final layer takes them, and what evaluating one gives. B is the
// bottleneck size, C the number of classes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tf/tensor.h"

namespace mlworker::tf {

// A batch as the layer takes it, rows in drawing order. The session reads the values
// where they stand, during the run that takes them.
struct Batch {
  std::size_t rows = 0;
  FeedValues bottlenecks;    // rows x B, row-major
  FeedValues ground_truths;  // rows x C, row-major, 0.0 or 1.0
};

// What one evaluation run gives. Accuracy and loss are the graph's 32-bit values.
struct Evaluation {
  float accuracy = 0;
  float cross_entropy = 0;
  std::vector<float> predictions;  // rows x C, each 0.0 or 1.0 (the rounded output)
  std::vector<float> confidences;  // rows x C, the output they were rounded from
  std::string summary;             // a serialized Summary of the merged summaries, when asked
};

// A batch handed over a chunk of rows at a time, as one too large to hold whole must
// be. The first chunk is at hand from the start; a chunk stays valid until the next move.
class BatchChunks {
 public:
  virtual ~BatchChunks() = default;
  virtual const Batch& chunk() const = 0;
  // Whether the chunk at hand is the batch's last.
  virtual bool last() const = 0;
  // Moves on to the next chunk; only while the one at hand is not the last.
  virtual void next() = 0;
  // Back to the first chunk, the rows the same and in the same order as before.
  virtual void rewind() = 0;
};

// What an evaluation of a batch in chunks gives.
struct BatchEvaluation {
  float accuracy = 0;     // of the whole batch, a 32-bit value
  std::int64_t rows = 0;  // of the whole batch
  std::string summary;    // a serialized Summary of the merged summaries, when asked
};

// Receives the rounded predictions of the chunk at hand (rows x C, each 0.0 or 1.0) and
// the output they were rounded from, of the same run.
using ChunkPredictions =
    std::function<void(const std::vector<float>& predictions, const std::vector<float>& confidences)>;

// The share of right cells as a 32-bit value: the 64-bit quotient rounded to 32 bits.
// While both counts are below 2^24 this is the 32-bit quotient of the two counts, which
// is what the graph's mean of 0.0s and 1.0s computes (its sum is exact there); beyond,
// the graph's float sum drops counts and this stays the share rounded.
inline float share_of_cells(std::int64_t right, std::int64_t cells) {
  // Both counts convert exactly below 2^53, and a 64-bit quotient rounded again to 32
  // bits is the 32-bit quotient itself for operands of at most 24 bits (53 >= 2 x 24 + 2).
  return static_cast<float>(static_cast<double>(right) / static_cast<double>(cells));
}

}  // namespace mlworker::tf
