#include "retrain/label_quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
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

  // Going down the levels, the candidate at a level predicts the levels above it; after
  // the last, every entry. Only a strictly higher F1 replaces the best, so the highest of
  // equal thresholds stays.
  float best_threshold = levels.front().confidence;
  Prediction best;
  Prediction above;
  const auto consider = [&](float threshold) {
    if (has_higher_f1(above, best, entries)) {
      best_threshold = threshold;
      best = above;
    }
  };
  for (const Level& level : levels) {
    consider(level.confidence);
    above.add(level);
  }
  consider(std::nextafter(levels.back().confidence, -std::numeric_limits<float>::infinity()));

  const Ratios ratios = ratios_of(best, entries);
  return SuggestedThreshold{best_threshold, ratios.precision, ratios.recall, ratios.f1};
}

}  // namespace mlworker::retrain
