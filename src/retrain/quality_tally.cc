#include "retrain/quality_tally.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "common/failure.h"
#include "common/file_error.h"
#include "platform/files.h"

namespace mlworker::retrain {
namespace {

// An entry without its label, as the file holds it.
struct Negative {
  std::uint32_t label = 0;
  float confidence = 0;
};
static_assert(sizeof(Negative) == 8);

constexpr std::size_t kNegativesPerBlock = 1 << 16;

// Entries without the label, merged: how many, and the highest confidence among them.
struct Merged {
  std::int64_t count = 0;
  float highest = 0;

  void add(float confidence) {
    if (count == 0 || confidence > highest) highest = confidence;
    ++count;
  }
};

// What lies strictly between two neighbouring confidences of entries with the label
// (or above the highest, or below the lowest), split at 0.5.
struct Gap {
  Merged above_half;
  Merged up_to_half;
};

// One label's entries without it, counted against the distinct confidences of the
// entries with it.
class LabelCount {
 public:
  explicit LabelCount(std::vector<float>& positives) {
    std::sort(positives.begin(), positives.end(), std::greater<>());
    for (const float confidence : positives) {
      if (levels_.empty() || levels_.back().confidence != confidence) levels_.push_back({confidence, 0, 0});
      ++levels_.back().positives;
    }
    std::vector<float>().swap(positives);
    gaps_.resize(levels_.size() + 1);
  }

  void add(float confidence) {
    // The first level at or below the confidence.
    const auto level = std::lower_bound(levels_.begin(), levels_.end(), confidence,
                                        [](const ConfidenceLevel& l, float c) { return l.confidence > c; });
    if (level != levels_.end() && level->confidence == confidence) {
      ++level->negatives;
      return;
    }
    Gap& gap = gaps_[static_cast<std::size_t>(level - levels_.begin())];
    (confidence > 0.5f ? gap.above_half : gap.up_to_half).add(confidence);
  }

  std::vector<ConfidenceLevel> levels() const {
    std::vector<ConfidenceLevel> merged;
    for (std::size_t i = 0; i < gaps_.size(); ++i) {
      for (const Merged* part : {&gaps_[i].above_half, &gaps_[i].up_to_half}) {
        if (part->count > 0) merged.push_back({part->highest, 0, part->count});
      }
      if (i < levels_.size()) merged.push_back(levels_[i]);
    }
    return merged;
  }

 private:
  std::vector<ConfidenceLevel> levels_;  // of the entries with the label, highest first
  std::vector<Gap> gaps_;                // gaps_[i] lies just above levels_[i]; the last below all
};

}  // namespace

QualityTally::QualityTally(std::size_t labels, const std::string& spill_path)
    : labels_(labels), positives_(labels), spill_(spill_path) {
  file_.reset(platform::open_stream(spill_.path(), "w+b"));
  if (!file_) throw_file_error("create", spill_.path(), errno);
}

QualityTally::~QualityTally() = default;

void QualityTally::add(const std::vector<float>& confidences, const float* ground_truths,
                       std::size_t ground_truth_count) {
  if (confidences.size() != ground_truth_count ||
      (labels_ == 0 ? !confidences.empty() : confidences.size() % labels_ != 0)) {
    throw WorkerError(fmt::format("A chunk of {} confidences and {} ground truths is not whole rows of {} labels",
                                  confidences.size(), ground_truth_count, labels_));
  }
  std::vector<Negative> negatives;
  negatives.reserve(confidences.size());
  for (std::size_t i = 0; i < confidences.size(); ++i) {
    const std::size_t label = i % labels_;
    if (std::isnan(confidences[i])) {
      throw WorkerError(fmt::format("The confidence of entry {} for label {} is not a number",
                                    rows_ + static_cast<std::int64_t>(i / labels_), label));
    }
    if (ground_truths[i] == 1.0f) {
      positives_[label].push_back(confidences[i]);
    } else {
      negatives.push_back({static_cast<std::uint32_t>(label), confidences[i]});
    }
  }
  if (!negatives.empty() &&
      std::fwrite(negatives.data(), sizeof(Negative), negatives.size(), file_.get()) != negatives.size()) {
    throw_file_error("write", spill_.path(), errno);
  }
  if (labels_ > 0) rows_ += static_cast<std::int64_t>(confidences.size() / labels_);
}

std::vector<std::vector<ConfidenceLevel>> QualityTally::levels() {
  std::vector<LabelCount> counts;
  counts.reserve(labels_);
  for (std::vector<float>& positives : positives_) counts.emplace_back(positives);

  if (std::fflush(file_.get()) != 0) throw_file_error("write", spill_.path(), errno);
  std::rewind(file_.get());
  std::vector<Negative> block(kNegativesPerBlock);
  std::size_t read = 0;
  while ((read = std::fread(block.data(), sizeof(Negative), block.size(), file_.get())) > 0) {
    for (std::size_t i = 0; i < read; ++i) {
      // The file lies in the run's directory, open to others: what it holds is checked.
      if (block[i].label >= labels_ || std::isnan(block[i].confidence)) {
        throw WorkerError("The entries kept in " + spill_.path() + " were changed while the tally was made");
      }
      counts[block[i].label].add(block[i].confidence);
    }
  }
  if (std::ferror(file_.get())) throw_file_error("read", spill_.path(), errno);

  std::vector<std::vector<ConfidenceLevel>> levels;
  levels.reserve(labels_);
  for (const LabelCount& count : counts) levels.push_back(count.levels());
  return levels;
}

}  // namespace mlworker::retrain
