// The entries of a batch evaluated chunk by chunk, gathered for every label at once so
// that each label's quality and suggested threshold (label_quality.h) come out as if all
// its entries had been held, while memory grows only with the entries that have a label.
//
// A label's figures depend on the entries without it only through how many lie at each
// confidence of an entry with it, how many lie between two such confidences and the
// highest of those, and how many lie above 0.5: the entries with the label stay in
// memory; the others wait in a file (8 bytes each) and are counted that way once the
// last chunk is in. The levels handed out merge the entries without the label between
// two confidences of entries with it into at most two levels (above 0.5 and at or below
// it, each at the highest confidence it holds), which gives label_quality and
// suggested_threshold exactly what every entry's own level would.
//
// A confidence that is NaN, or a chunk whose confidences and ground truths differ in
// length or are not whole rows, is a WorkerError; so is a file that cannot be written
// or read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/scoped_file_path.h"
#include "retrain/label_quality.h"

namespace mlworker::retrain {

class QualityTally {
 public:
  // `labels` columns a row; the entries without a label wait in the file `spill_path`,
  // created here and removed with the tally.
  QualityTally(std::size_t labels, const std::string& spill_path);
  ~QualityTally();
  QualityTally(const QualityTally&) = delete;
  QualityTally& operator=(const QualityTally&) = delete;

  // One chunk, row after row of `labels` values each: the confidences, and the ground
  // truths (1.0 where the entry has the label), in any contiguous container of floats.
  template <class GroundTruths>
  void add(const std::vector<float>& confidences, const GroundTruths& ground_truths) {
    add(confidences, ground_truths.data(), ground_truths.size());
  }
  void add(const std::vector<float>& confidences, const float* ground_truths, std::size_t ground_truth_count);

  // Each label's levels, in label order, highest confidence first; after the last chunk.
  std::vector<std::vector<ConfidenceLevel>> levels();

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  std::size_t labels_;
  std::int64_t rows_ = 0;
  std::vector<std::vector<float>> positives_;  // by label, the confidences of entries with it
  ScopedFilePath spill_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace mlworker::retrain
