#include "retrain/label_quality.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/failure.h"

namespace mlworker::retrain {
namespace {

using ::testing::DoubleNear;
using ::testing::Eq;
using ::testing::Matcher;
using ::testing::Optional;

const std::optional<double> kNone;
const float kJustAboveHalf = std::nextafter(0.5f, 1.0f);

float just_below(float value) { return std::nextafter(value, -std::numeric_limits<float>::infinity()); }

struct Entry {
  float confidence;
  bool has_label;
};

// The two columns the functions take.
struct Columns {
  std::vector<float> confidences;
  std::vector<bool> has_label;
};

Columns columns_of(const std::vector<Entry>& entries) {
  Columns columns;
  for (const Entry& entry : entries) {
    columns.confidences.push_back(entry.confidence);
    columns.has_label.push_back(entry.has_label);
  }
  return columns;
}

// nullopt, or `expected` up to rounding.
Matcher<std::optional<double>> is_ratio(std::optional<double> expected) {
  if (!expected) return Eq(std::optional<double>());
  return Optional(DoubleNear(*expected, 1e-12));
}

TEST(LabelQuality, CountsRatiosAndAveragePrecisionOfHandWorkedCases) {
  const struct {
    const char* name;
    std::vector<Entry> entries;
    LabelQuality expected;
  } cases[] = {
      // Predicted: 0.9 (FP) and just above 0.5 (TP); the positive at exactly 0.5 is a FN.
      // P = 1/2, R = 1/2, F1 = 2/(2+1+1) = 1/2.
      // AP: 0.9 reaches R 0; just above 0.5, R 1/2 at P 1/2; 0.5, R 1 at P 2/4:
      // 1/2 x 1/2 + 1/2 x 1/2 = 1/2.
      {"exactly 0.5 is not predicted",
       {{0.9f, false}, {kJustAboveHalf, true}, {0.5f, true}, {0.5f, false}},
       {2, 1, 1, 1, 0.5, 0.5, 0.5, 0.5}},
      // All three are one step: R 1 at P 2/3, so AP = 2/3. Taken one at a time in this
      // order it would be 1/2 x 1 + 1/2 x 2/3 = 5/6.
      // TP 2, FP 1, FN 0: P 2/3, R 1, F1 = 4/(4+1+0) = 4/5.
      {"equal confidences are one step",
       {{0.8f, true}, {0.8f, false}, {0.8f, true}},
       {2, 2, 1, 0, 2.0 / 3, 1.0, 0.8, 2.0 / 3}},
      // 0.7 is a FP: P = 0/1 = 0; nothing to recall.
      {"a label no entry has", {{0.7f, false}, {0.2f, false}}, {0, 0, 1, 0, 0.0, kNone, kNone, kNone}},
      // Nothing above 0.5: no precision, R = 0/1, no F1. The positive ranks first: AP = 1 x 1.
      {"nothing predicted", {{0.4f, true}, {0.1f, false}}, {1, 0, 0, 1, kNone, 0.0, kNone, 1.0}},
      // Both positives (0.9, 0.4) above both negatives, given out of order.
      // TP 1 (0.9), FN 1 (0.4): P 1, R 1/2, F1 = 2/(2+0+1) = 2/3.
      // AP: 1/2 x 1 + 1/2 x 1 = 1.
      {"a perfect ranking",
       {{0.3f, false}, {0.9f, true}, {0.1f, false}, {0.4f, true}},
       {2, 1, 0, 1, 1.0, 0.5, 2.0 / 3, 1.0}},
      {"no entries", {}, {0, 0, 0, 0, kNone, kNone, kNone, kNone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Columns columns = columns_of(c.entries);
    const LabelQuality quality = label_quality(columns.confidences, columns.has_label);
    EXPECT_EQ(quality.entries, c.expected.entries);
    EXPECT_EQ(quality.true_positives, c.expected.true_positives);
    EXPECT_EQ(quality.false_positives, c.expected.false_positives);
    EXPECT_EQ(quality.false_negatives, c.expected.false_negatives);
    EXPECT_THAT(quality.precision, is_ratio(c.expected.precision));
    EXPECT_THAT(quality.recall, is_ratio(c.expected.recall));
    EXPECT_THAT(quality.f1, is_ratio(c.expected.f1));
    EXPECT_THAT(quality.average_precision, is_ratio(c.expected.average_precision));
  }
}

// Entries of one confidence, those with the label first.
struct Step {
  float confidence;
  int with_label;
  int without_label;
};

Columns columns_of(const std::vector<Step>& steps) {
  Columns columns;
  for (const Step& step : steps) {
    columns.confidences.insert(columns.confidences.end(), step.with_label + step.without_label, step.confidence);
    columns.has_label.insert(columns.has_label.end(), step.with_label, true);
    columns.has_label.insert(columns.has_label.end(), step.without_label, false);
  }
  return columns;
}

TEST(LabelQuality, SuggestedThresholdIsTheMiddleOfTheBestCutsGap) {
  // Each comment lists the cuts as the confidences they keep: TP, FP -> F1 = 2TP / (TP +
  // FP + E), E being the entries with the label; then the gap of the best cut.
  const float just_above_half = kJustAboveHalf;
  const struct {
    const char* name;
    std::vector<Step> steps;
    SuggestedThreshold expected;
  } cases[] = {
      // E = 2. Above 0.25: 2, 0 -> 1, every other cut lower. Between 0.25 and 0.75.
      {"separated", {{0.875f, 1, 0}, {0.75f, 1, 0}, {0.25f, 0, 1}, {0.125f, 0, 1}}, {0.5, 1.0, 1.0, 1.0}},
      // Two neighbouring floats: their midpoint 0.5 + 2^-25 is no float, and rounded to
      // one it would fall onto one of them.
      {"a gap of one float", {{just_above_half, 1, 0}, {0.5f, 0, 1}}, {0.5 + std::ldexp(1.0, -25), 1.0, 1.0, 1.0}},
      // E = 2. 0.75 and up: 1, 0 -> 2/3; 0.5 and up: 2, 1 -> 4/5; everything: 2, 3 -> 4/7.
      // Splitting the step at 0.5 after its entry with the label would give 2, 0 -> 1.
      // Between 0.25 and 0.5; P = 2/3, R = 2/2.
      {"overlapping, a step of equal confidences kept whole",
       {{0.875f, 1, 0}, {0.75f, 1, 1}, {0.5f, 0, 2}},
       {0.625, 2.0 / 3, 1.0, 0.8}},
      // E = 5. 0.75: 3, 1 -> 6/9 = 2/3; 0.5 and up: 4, 3 -> 8/12 = 2/3; everything: 5, 6
      // -> 10/16. The two equal F1 keep the higher cut: between 0.5 and 0.75, P = 3/4,
      // R = 3/5. (Through the rounded precision and recall, 2PR / (P + R), the lower cut's
      // F1 comes out the larger.)
      {"equal F1, the higher cut", {{0.75f, 3, 1}, {0.5f, 1, 2}, {0.25f, 1, 3}}, {0.625, 3.0 / 4, 3.0 / 5, 2.0 / 3}},
      // E = 2. 0.75: 0, 1 -> 0; 0.5 and up: 1, 1 -> 2/4; everything: 2, 1 -> 4/5. Below
      // 0.25 the gap reaches down to 0: half of 0.25. P = 2/3, R = 2/2.
      {"every entry predicted", {{0.75f, 0, 1}, {0.5f, 1, 0}, {0.25f, 1, 0}}, {0.125, 2.0 / 3, 1.0, 0.8}},
      // The same, with the lowest at 0: no threshold from 0 up predicts it.
      {"every entry predicted, the lowest at 0",
       {{0.75f, 0, 1}, {0.5f, 1, 0}, {0.0f, 1, 0}},
       {-1.0, 2.0 / 3, 1.0, 0.8}},
      // No entry has the label: the best cut predicts none.
      {"a label no entry has", {{0.75f, 0, 1}, {0.25f, 0, 1}}, {std::nullopt, kNone, kNone, kNone}},
      {"no entries", {}, {std::nullopt, kNone, kNone, kNone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Columns columns = columns_of(c.steps);
    const SuggestedThreshold suggested = suggested_threshold(columns.confidences, columns.has_label);
    EXPECT_EQ(suggested.threshold, c.expected.threshold);
    EXPECT_THAT(suggested.precision, is_ratio(c.expected.precision));
    EXPECT_THAT(suggested.recall, is_ratio(c.expected.recall));
    EXPECT_THAT(suggested.f1, is_ratio(c.expected.f1));
  }
}

TEST(LabelQuality, RefusesUnmatchedGroundTruthsAndConfidencesThatAreNotNumbers) {
  const struct {
    const char* name;
    std::vector<float> confidences;
    std::vector<bool> has_label;
  } cases[] = {
      {"a ground truth short", {0.2f, 0.7f}, {true}},
      {"a ground truth over", {0.2f}, {true, false}},
      {"not a number", {0.2f, std::numeric_limits<float>::quiet_NaN(), 0.9f}, {true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(label_quality(c.confidences, c.has_label), WorkerError);
    EXPECT_THROW(suggested_threshold(c.confidences, c.has_label), WorkerError);
  }
}

// The average precision straight from its definition, every level recounted over all
// entries. Needs an entry with the label.
double recounted_average_precision(const Columns& columns) {
  const std::set<float, std::greater<>> levels(columns.confidences.begin(), columns.confidences.end());
  const auto with_label = std::count(columns.has_label.begin(), columns.has_label.end(), true);
  double average_precision = 0;
  double previous_recall = 0;
  for (const float level : levels) {
    int true_positives = 0;
    int false_positives = 0;
    for (std::size_t i = 0; i < columns.confidences.size(); ++i) {
      if (columns.confidences[i] >= level) ++(columns.has_label[i] ? true_positives : false_positives);
    }
    const double recall = static_cast<double>(true_positives) / static_cast<double>(with_label);
    const double precision = static_cast<double>(true_positives) / (true_positives + false_positives);
    average_precision += (recall - previous_recall) * precision;
    previous_recall = recall;
  }
  return average_precision;
}

struct Candidate {
  float threshold = 0;
  double f1 = -1;
};

// Every candidate threshold tried, lowest first, its F1 counted afresh: each distinct
// confidence (keeping those above it) and the float just below the lowest. F1 is one
// correctly rounded division, so equal fractions give equal doubles; distinct ones over
// denominators below 1000 differ by far more than a double's rounding.
Candidate recounted_best_threshold(const Columns& columns) {
  std::set<float> candidates(columns.confidences.begin(), columns.confidences.end());
  candidates.insert(just_below(*candidates.begin()));
  Candidate best;
  for (const float threshold : candidates) {
    int true_positives = 0;
    int false_positives = 0;
    int false_negatives = 0;
    for (std::size_t i = 0; i < columns.confidences.size(); ++i) {
      const bool predicted = columns.confidences[i] > threshold;
      if (predicted && columns.has_label[i]) ++true_positives;
      if (predicted && !columns.has_label[i]) ++false_positives;
      if (!predicted && columns.has_label[i]) ++false_negatives;
    }
    const double f1 = 2.0 * true_positives / (2 * true_positives + false_positives + false_negatives);
    if (f1 >= best.f1) best = Candidate{threshold, f1};  // later is higher: it wins a tie
  }
  return best;
}

// That `threshold` keeps exactly the entries the best candidate keeps, from the middle of
// the gap between them and the rest (from half the lowest, or 1 below a lowest of 0,
// where it keeps all).
void expect_the_best_candidates_cut_from_its_middle(const Columns& columns, double threshold) {
  const Candidate best = recounted_best_threshold(columns);
  std::optional<float> lowest_kept;
  std::optional<float> highest_left_out;
  for (const float confidence : columns.confidences) {
    EXPECT_EQ(confidence > threshold, confidence > best.threshold) << confidence;
    if (confidence > threshold) {
      lowest_kept = std::min(lowest_kept.value_or(confidence), confidence);
    } else {
      highest_left_out = std::max(highest_left_out.value_or(confidence), confidence);
    }
  }
  ASSERT_TRUE(lowest_kept.has_value()) << "the best cut keeps an entry";
  if (highest_left_out) {
    EXPECT_NEAR(threshold - *highest_left_out, *lowest_kept - threshold, 1e-15);
  } else {
    EXPECT_EQ(threshold, *lowest_kept > 0 ? *lowest_kept / 2.0 : -1.0);
  }
}

TEST(LabelQuality, AveragePrecisionAndThresholdAgreeWithARecountOnRandomEntries) {
  // A handful of confidences, so that many entries share one; the label's entries lean
  // to the higher ones, as a trained layer's would, with plenty of overlap.
  const float levels[] = {0.0f, 0.1f, 0.25f, 0.5f, kJustAboveHalf, 0.75f, 0.9f, 1.0f};
  std::mt19937 random(17);
  std::uniform_int_distribution<int> entry_count(1, 400);
  std::uniform_int_distribution<int> level_with_label(2, 7);
  std::uniform_int_distribution<int> level_without_label(0, 5);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::bernoulli_distribution has_label(0.2 * (round % 5));  // every fifth round: no entry has it
    Columns columns;
    for (int i = entry_count(random); i > 0; --i) {
      const bool has = has_label(random);
      columns.has_label.push_back(has);
      columns.confidences.push_back(levels[has ? level_with_label(random) : level_without_label(random)]);
    }

    const LabelQuality quality = label_quality(columns.confidences, columns.has_label);
    const SuggestedThreshold suggested = suggested_threshold(columns.confidences, columns.has_label);
    if (std::find(columns.has_label.begin(), columns.has_label.end(), true) == columns.has_label.end()) {
      EXPECT_FALSE(quality.average_precision.has_value());
      EXPECT_FALSE(suggested.threshold.has_value());
      continue;
    }
    EXPECT_THAT(quality.average_precision, Optional(DoubleNear(recounted_average_precision(columns), 1e-12)));
    ASSERT_TRUE(suggested.threshold.has_value());
    expect_the_best_candidates_cut_from_its_middle(columns, *suggested.threshold);
    EXPECT_THAT(suggested.f1, Optional(DoubleNear(recounted_best_threshold(columns).f1, 1e-12)));
  }
}

}  // namespace
}  // namespace mlworker::retrain
