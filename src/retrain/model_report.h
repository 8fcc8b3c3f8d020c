// What a trained model tells of itself besides its accuracy, per label: how it does on
// the final test (label_quality.h, from the confidences that give the accuracy) and the
// threshold that suits it best on the validation entries. Logged after the final test
// and kept with the model as metrics.json.
//
// The suggested thresholds come from one more run of the trained layer, as it stands,
// over every validation entry whose bottleneck the run already holds: no bottleneck is
// computed or created for it, so the log stays as it was, and the layer is left as it
// is (a quantised layer's ranges do not move), so the exported model does not change.
// Never chosen on test entries. Entries count as the accuracy counts them: an image
// listed under two labels is two entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "retrain/image_sets.h"
#include "retrain/label_quality.h"
#include "retrain/test_evaluation.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

class BatchSampler;
class LayerTraining;

// The form of metrics.json this worker writes; a later form gets another number. In 2
// the suggested threshold is the midpoint of its gap, a 64-bit value (label_quality.h);
// in 1 it was the highest confidence left out.
inline constexpr int kMetricsVersion = 2;

struct ValidationThresholds {
  std::int64_t rows = 0;                      // validation entries the thresholds are chosen on
  std::vector<std::int64_t> entries;          // of them, by label: those that have the label
  std::vector<SuggestedThreshold> suggested;  // by label
};

// The suggested thresholds of `labels` labels; the entries without a label wait in a
// file of `temp_dir` meanwhile (quality_tally.h).
ValidationThresholds suggest_thresholds(LayerTraining& layer, BatchSampler& batches, std::size_t labels,
                                        const std::string& temp_dir);

// One INFO line per label, in label order:
// "Label <name>: <n> test entries, precision <p>, recall <r>, average precision <ap>,
// suggested threshold <t> (<m> validation entries)", each figure with 4 decimals, or
// "none" where it is undefined.
void log_model_report(const LabelledImages& labelled_images, const TestResult& test,
                      const ValidationThresholds& thresholds, Console& console);

// metrics.json's text (README, "metrics.json").
std::string metrics_text(const LabelledImages& labelled_images, const TestResult& test,
                         const ValidationThresholds& thresholds);

}  // namespace mlworker::retrain
