#include "retrain/label_quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "common/failure.h"

namespace mlworker::retrain {
namespace {

using Level = ConfidenceLevel;

// The distinct confidences, highest first, each with its entries counted. The one sort
// both computations need.
std::vector<Level> levels_of(const std::vector<float>& confidences, const std::vector<bool>& has_label) {
  if (confidences.size() != has_label.size()) {
    throw WorkerError(fmt::format("A label's quality needs a ground truth for each confidence, not {} for {}",
                                  has_label.size(), confidences.size()));
  }
  std::vector<std::pair<float, bool>> ranked;
  ranked.reserve(confidences.size());
  for (std::size_t i = 0; i < confidences.size(); ++i) {
    // A NaN would break the ordering the sort relies on.
    if (std::isnan(confidences[i]))
      throw WorkerError(fmt::format("The confidence of test entry {} is not a number", i));
    ranked.emplace_back(confidences[i], has_label[i]);
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<Level> levels;
  for (const auto& [confidence, has] : ranked) {
    if (levels.empty() || levels.back().confidence != confidence) levels.push_back(Level{confidence, 0, 0});
    ++(has ? levels.back().positives : levels.back().negatives);
  }
  return levels;
}

// What predicting the label for some of the entries gives.
struct Prediction {
  std::int64_t true_positives = 0;
  std::int64_t false_positives = 0;

  void add(const Level& level) {
    true_positives += level.positives;
    false_positives += level.negatives;
  }
};

struct Ratios {
  std::optional<double> precision;
  std::optional<double> recall;
  std::optional<double> f1;
};

Ratios ratios_of(const Prediction& prediction, std::int64_t entries) {
  const std::int64_t tp = prediction.true_positives;
  const std::int64_t fp = prediction.false_positives;
  Ratios ratios;
  if (tp + fp > 0) ratios.precision = static_cast<double>(tp) / static_cast<double>(tp + fp);
  if (entries > 0) ratios.recall = static_cast<double>(tp) / static_cast<double>(entries);
  if (ratios.precision && ratios.recall) {
    // 2TP + FP + FN, with FN = entries - TP.
    ratios.f1 = static_cast<double>(2 * tp) / static_cast<double>(tp + fp + entries);
  }
  return ratios;
}

// Whether `a` has the higher F1, compared as exact fractions 2TP / (TP + FP + entries).
// Each side of the cross product can reach (2n)^2 for n entries, past 64 bits.
bool has_higher_f1(const Prediction& a, const Prediction& b, std::int64_t entries) {
  using Wide = unsigned __int128;  // every count is at least 0
  const auto numerator = [](const Prediction& p) { return static_cast<Wide>(2 * p.true_positives); };
  const auto denominator = [&](const Prediction& p) {
    return static_cast<Wide>(p.true_positives + p.false_positives + entries);
  };
  return numerator(a) * denominator(b) > numerator(b) * denominator(a);
}

}  // namespace

std::int64_t entries_with_label(const std::vector<ConfidenceLevel>& levels) {
  std::int64_t entries = 0;
  for (const ConfidenceLevel& level : levels) entries += level.positives;
  return entries;
}

LabelQuality label_quality(const std::vector<float>& confidences, const std::vector<bool>& has_label) {
  return label_quality(levels_of(confidences, has_label));
}

SuggestedThreshold suggested_threshold(const std::vector<float>& confidences, const std::vector<bool>& has_label) {
  return suggested_threshold(levels_of(confidences, has_label));
}

LabelQuality label_quality(const std::vector<ConfidenceLevel>& levels) {
  LabelQuality quality;
  quality.entries = entries_with_label(levels);

  Prediction predicted;
  for (const Level& level : levels) {
    if (level.confidence > 0.5f) predicted.add(level);
  }
  quality.true_positives = predicted.true_positives;
  quality.false_positives = predicted.false_positives;
  quality.false_negatives = quality.entries - predicted.true_positives;
  const Ratios ratios = ratios_of(predicted, quality.entries);
  quality.precision = ratios.precision;
  quality.recall = ratios.recall;
  quality.f1 = ratios.f1;

  if (quality.entries > 0) {
    // Each step adds (its true positives / entries) x its precision; dividing by the
    // entries once at the end makes a perfect ranking exactly 1.
    Prediction at_or_above;
    double sum = 0;
    for (const Level& level : levels) {
      at_or_above.add(level);
      const double precision = static_cast<double>(at_or_above.true_positives) /
                               static_cast<double>(at_or_above.true_positives + at_or_above.false_positives);
      sum += static_cast<double>(level.positives) * precision;
    }
    quality.average_precision = sum / static_cast<double>(quality.entries);
  }
  return quality;
}

SuggestedThreshold suggested_threshold(const std::vector<ConfidenceLevel>& levels) {
  const std::int64_t entries = entries_with_label(levels);
  if (entries == 0) return {};

  // Going down the levels, the cut above a level predicts the levels before it; after
  // the last, every entry. Only a strictly higher F1 replaces the best, so the highest of
  // equal cuts stays. `best_cut` is the index of the first level left out.
  std::size_t best_cut = 0;
  Prediction best;
  Prediction above;
  for (std::size_t i = 0; i <= levels.size(); ++i) {
    if (has_higher_f1(above, best, entries)) {
      best_cut = i;
      best = above;
    }
    if (i < levels.size()) above.add(levels[i]);
  }

  const Ratios ratios = ratios_of(best, entries);
  SuggestedThreshold suggested{std::nullopt, ratios.precision, ratios.recall, ratios.f1};
  if (best_cut > 0) {
    const double lowest_in = levels[best_cut - 1].confidence;
    if (best_cut < levels.size()) {
      // Both are floats widened, so the sum is exact or rounds to a value strictly
      // between them: the midpoint never falls onto either confidence.
      suggested.threshold = (lowest_in + static_cast<double>(levels[best_cut].confidence)) / 2;
    } else {
      // At 0 itself no t in [0, 1] predicts it: 1 below, the labelling job's own -1.
      suggested.threshold = lowest_in > 0 ? lowest_in / 2 : lowest_in - 1;
    }
  }
  return suggested;
}

}  // namespace mlworker::retrain
