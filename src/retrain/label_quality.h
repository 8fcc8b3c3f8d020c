// How well the trained layer does on one label in the final test, from each test entry's
// confidence for the label (the layer's sigmoid, a 32-bit value in [0, 1]) and whether
// the entry has the label. Entries count as given: an image listed twice is two entries.
//
//   predicted          confidence > 0.5; exactly 0.5 is not predicted
//   precision          TP / (TP + FP)
//   recall             TP / entries that have the label
//   F1                 2TP / (2TP + FP + FN)
//   average precision  the sum over the distinct confidences c, highest first, of
//                      (R(c) - R(previous c)) x P(c), where P(c) and R(c) are the
//                      precision and recall of predicting confidence >= c; the entries
//                      of one confidence are one step, whatever their order
//
// A ratio with nothing to divide by is nullopt, never NaN: precision when nothing is
// predicted, recall and average precision when no entry has the label, F1 when either
// precision or recall is nullopt. Both computations sort the entries once: O(n log n).
//
// Confidences and ground truths of different lengths, or a confidence that is not a
// number, are a WorkerError.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace mlworker::retrain {

struct LabelQuality {
  std::int64_t entries = 0;                 // entries that have the label
  std::int64_t true_positives = 0;          // predicted, and have the label
  std::int64_t false_positives = 0;         // predicted, without the label
  std::int64_t false_negatives = 0;         // not predicted, yet have the label
  std::optional<double> precision;          // nullopt when nothing is predicted
  std::optional<double> recall;             // nullopt when no entry has the label
  std::optional<double> f1;                 // nullopt when precision or recall is
  std::optional<double> average_precision;  // nullopt when no entry has the label
};

// `confidences[i]` and `has_label[i]` belong to the same entry.
LabelQuality label_quality(const std::vector<float>& confidences, const std::vector<bool>& has_label);

// The threshold for predicting "confidence > t" with the highest F1. The cuts tried lie
// between each two neighbouring distinct confidences, below the lowest (predicting every
// entry) and above the highest (predicting none). F1 values are compared as exact
// fractions, so equal ones are truly equal; among them the highest cut wins. Every t
// inside the best cut's gap gives the same F1, and another run of the same layer may put
// a confidence a few ulps off: t is the gap's midpoint, a 64-bit value (the midpoint of
// two neighbouring floats is not a float), so that every entry lies as far from it as
// the gap allows. Below the lowest confidence, the gap reaches down to 0: t is half the
// lowest (1 below it when the lowest is 0 itself: -1, the labelling job's own default).
// The threshold is nullopt where the best cut predicts nothing, which happens only when
// no entry has the label (or there are no entries); then everything is nullopt.
struct SuggestedThreshold {
  std::optional<double> threshold;  // predict the label above this value
  std::optional<double> precision;  // of predicting above the threshold, as in LabelQuality
  std::optional<double> recall;     // the same
  std::optional<double> f1;         // the same: the highest there is
};

SuggestedThreshold suggested_threshold(const std::vector<float>& confidences, const std::vector<bool>& has_label);

// The entries of one confidence: one step of the ranking.
struct ConfidenceLevel {
  float confidence = 0;
  std::int64_t positives = 0;  // entries with the label
  std::int64_t negatives = 0;  // entries without it
};

// The same two figures from the entries counted by confidence, the levels in strictly
// descending order of confidence, none of them NaN (quality_tally.h makes them).
LabelQuality label_quality(const std::vector<ConfidenceLevel>& levels);
// The entries that have the label, over all levels.
std::int64_t entries_with_label(const std::vector<ConfidenceLevel>& levels);
SuggestedThreshold suggested_threshold(const std::vector<ConfidenceLevel>& levels);

}  // namespace mlworker::retrain
