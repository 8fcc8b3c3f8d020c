#include "retrain/quality_tally.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/files.h"
#include "support/failure_text.h"
#include "support/temp_dir.h"

namespace mlworker::retrain {
namespace {

using ::testing::HasSubstr;

// A batch of rows x labels cells, as the evaluation hands it over.
struct Batch {
  std::vector<float> confidences;
  std::vector<float> ground_truths;
};

void expect_same_quality(const LabelQuality& tallied, const LabelQuality& whole) {
  EXPECT_EQ(tallied.entries, whole.entries);
  EXPECT_EQ(tallied.true_positives, whole.true_positives);
  EXPECT_EQ(tallied.false_positives, whole.false_positives);
  EXPECT_EQ(tallied.false_negatives, whole.false_negatives);
  EXPECT_EQ(tallied.precision, whole.precision);
  EXPECT_EQ(tallied.recall, whole.recall);
  EXPECT_EQ(tallied.f1, whole.f1);
  EXPECT_EQ(tallied.average_precision, whole.average_precision);
}

void expect_same_threshold(const SuggestedThreshold& tallied, const SuggestedThreshold& whole) {
  EXPECT_EQ(tallied.threshold, whole.threshold);
  EXPECT_EQ(tallied.precision, whole.precision);
  EXPECT_EQ(tallied.recall, whole.recall);
  EXPECT_EQ(tallied.f1, whole.f1);
}

TEST(QualityTally, GivesExactlyWhatEveryEntryHeldAtOnceGives) {
  // Confidences from a few shared values (ties, both sides of 0.5, 0.5 itself) and from
  // anywhere, so that entries without the label fall on, between, above and below the
  // confidences of entries with it.
  const float shared[] = {0.0f, 0.1f, 0.25f, 0.5f, std::nextafter(0.5f, 1.0f), 0.75f, 0.9f, 1.0f};
  testing::TempDir dir("quality_tally");
  // The run's temporary directory, where the spill goes, may be named beyond ASCII.
  const std::string spill_dir = path_join(dir.path().u8string(), "\xc3\xa9t\xc3\xa9");
  ensure_dir_exists(spill_dir);
  const std::string spill = path_join(spill_dir, "spill");
  std::mt19937 random(23);
  std::uniform_int_distribution<int> label_count(1, 4);
  std::uniform_int_distribution<int> row_count(0, 300);
  std::uniform_int_distribution<int> chunk_rows(1, 64);
  std::uniform_int_distribution<int> pick_shared(0, 7);
  std::uniform_real_distribution<float> anywhere(0.0f, 1.0f);
  std::bernoulli_distribution from_shared(0.6);
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto labels = static_cast<std::size_t>(label_count(random));
    const int rows = row_count(random);
    std::bernoulli_distribution has_label(0.1 * (round % 6));  // every sixth round: no entry has any
    Batch batch;
    for (int cell = 0; cell < rows * static_cast<int>(labels); ++cell) {
      const bool has = has_label(random);
      float confidence = from_shared(random) ? shared[pick_shared(random)] : anywhere(random);
      if (has) confidence = std::max(confidence, shared[pick_shared(random)]);  // leaning higher
      batch.confidences.push_back(confidence);
      batch.ground_truths.push_back(has ? 1.0f : 0.0f);
    }

    QualityTally tally(labels, spill);
    for (std::size_t row = 0; row < static_cast<std::size_t>(rows);) {
      const std::size_t end =
          std::min(static_cast<std::size_t>(rows), row + static_cast<std::size_t>(chunk_rows(random)));
      const auto first = static_cast<std::ptrdiff_t>(row * labels);
      const auto last = static_cast<std::ptrdiff_t>(end * labels);
      tally.add({batch.confidences.begin() + first, batch.confidences.begin() + last},
                std::vector<float>(batch.ground_truths.begin() + first, batch.ground_truths.begin() + last));
      row = end;
    }
    const std::vector<std::vector<ConfidenceLevel>> levels = tally.levels();
    ASSERT_EQ(levels.size(), labels);

    for (std::size_t label = 0; label < labels; ++label) {
      SCOPED_TRACE("label " + std::to_string(label));
      std::vector<float> confidences;
      std::vector<bool> has;
      for (std::size_t i = label; i < batch.confidences.size(); i += labels) {
        confidences.push_back(batch.confidences[i]);
        has.push_back(batch.ground_truths[i] == 1.0f);
      }
      expect_same_quality(label_quality(levels[label]), label_quality(confidences, has));
      expect_same_threshold(suggested_threshold(levels[label]), suggested_threshold(confidences, has));
    }
  }
  EXPECT_FALSE(path_exists(spill));
}

TEST(QualityTally, RefusesChunksThatAreNotWholeRowsAndConfidencesThatAreNotNumbers) {
  testing::TempDir dir("quality_tally");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    std::size_t labels;
    Batch chunk;
    const char* text;
  } cases[] = {
      {"lengths differ", 2, {{0.1f, 0.2f}, {0.0f}}, "2 confidences and 1 ground truths"},
      {"half a row", 2, {{0.1f, 0.2f, 0.3f}, {0.0f, 1.0f, 0.0f}}, "not whole rows of 2 labels"},
      {"no labels", 0, {{0.1f}, {0.0f}}, "not whole rows of 0 labels"},
      {"NaN", 2, {{0.1f, 0.2f, nan, 0.3f}, {0.0f, 1.0f, 0.0f, 0.0f}}, "entry 1 for label 0 is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QualityTally tally(c.labels, dir / "spill");
    const std::string e = testing::failure_of([&] { tally.add(c.chunk.confidences, c.chunk.ground_truths); });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_THAT(e, HasSubstr(c.text));
  }
}

}  // namespace
}  // namespace mlworker::retrain
