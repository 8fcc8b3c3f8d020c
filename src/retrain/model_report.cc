#include "retrain/model_report.h"

#include <fmt/format.h>

#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/json_text.h"
#include "retrain/batches.h"
#include "retrain/quality_tally.h"
#include "retrain/training_loop.h"

namespace mlworker::retrain {
namespace {

Json optional_number(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// Every label has its test figures and its threshold; anything else is a fault here.
void check_every_label(const LabelledImages& labelled_images, const TestResult& test,
                       const ValidationThresholds& thresholds) {
  if (test.labels.size() != labelled_images.size() || thresholds.suggested.size() != labelled_images.size() ||
      thresholds.entries.size() != labelled_images.size()) {
    throw WorkerError(fmt::format("The model report has {} test figures and {} thresholds for {} labels",
                                  test.labels.size(), thresholds.suggested.size(), labelled_images.size()));
  }
}

std::string figure(const std::optional<double>& value) {
  return value ? fmt::format("{:.4f}", *value) : std::string("none");
}

}  // namespace

ValidationThresholds suggest_thresholds(LayerTraining& layer, BatchSampler& batches, std::size_t labels,
                                        const std::string& temp_dir) {
  ensure_dir_exists(temp_dir);
  QualityTally tally(labels, path_join(temp_dir, "validation_entries"));
  ValidationThresholds thresholds;
  BatchSampler::EntryCursor cursor;
  for (;;) {
    const DrawnBatch chunk = batches.next_kept_entries(Category::validation, cursor);
    if (chunk.examples.rows == 0) break;
    tally.add(layer.output_as_it_stands(chunk.examples), chunk.examples.ground_truths);
    thresholds.rows += static_cast<std::int64_t>(chunk.examples.rows);
  }
  for (const std::vector<ConfidenceLevel>& levels : tally.levels()) {
    thresholds.entries.push_back(entries_with_label(levels));
    thresholds.suggested.push_back(suggested_threshold(levels));
  }
  return thresholds;
}

void log_model_report(const LabelledImages& labelled_images, const TestResult& test,
                      const ValidationThresholds& thresholds, Console& console) {
  check_every_label(labelled_images, test, thresholds);
  for (std::size_t i = 0; i < labelled_images.size(); ++i) {
    const LabelQuality& quality = test.labels[i];
    const SuggestedThreshold& suggested = thresholds.suggested[i];
    console.info(fmt::format(
        "Label {}: {} test entries, precision {}, recall {}, average precision {}, suggested threshold {} ({} "
        "validation entries)",
        labelled_images[i].label, quality.entries, figure(quality.precision), figure(quality.recall),
        figure(quality.average_precision), figure(suggested.threshold), thresholds.entries[i]));
  }
}

std::string metrics_text(const LabelledImages& labelled_images, const TestResult& test,
                         const ValidationThresholds& thresholds) {
  check_every_label(labelled_images, test, thresholds);
  Json labels = Json::array();
  for (std::size_t i = 0; i < labelled_images.size(); ++i) {
    Json entry = Json::object();
    entry["label"] = labelled_images[i].label;
    const LabelQuality& quality = test.labels[i];
    Json on_test = Json::object();
    on_test["entries"] = quality.entries;
    on_test["true_positives"] = quality.true_positives;
    on_test["false_positives"] = quality.false_positives;
    on_test["false_negatives"] = quality.false_negatives;
    on_test["precision"] = optional_number(quality.precision);
    on_test["recall"] = optional_number(quality.recall);
    on_test["f1"] = optional_number(quality.f1);
    on_test["average_precision"] = optional_number(quality.average_precision);
    entry["test"] = std::move(on_test);

    const SuggestedThreshold& suggested = thresholds.suggested[i];
    Json threshold = Json::object();
    threshold["entries"] = thresholds.entries[i];
    threshold["threshold"] = optional_number(suggested.threshold);
    threshold["precision"] = optional_number(suggested.precision);
    threshold["recall"] = optional_number(suggested.recall);
    threshold["f1"] = optional_number(suggested.f1);
    entry["suggested_threshold"] = std::move(threshold);
    labels.push_back(std::move(entry));
  }
  Json metrics = Json::object();
  metrics["version"] = kMetricsVersion;
  metrics["test_entries"] = test.count;
  metrics["accuracy"] = static_cast<double>(test.accuracy);
  metrics["validation_entries"] = thresholds.rows;
  metrics["labels"] = std::move(labels);
  return to_json_text(metrics);
}

}  // namespace mlworker::retrain
