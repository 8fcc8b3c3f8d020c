#include "retrain/model_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "common/files.h"
#include "support/retrain_fakes.h"
#include "support/temp_dir.h"

namespace mlworker::retrain {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ModelReport, ThresholdsComeFromTheValidationEntriesAlreadyHeldAndCreateNothing) {
  testing::TempDir dir("model_report");
  testing::CachedImages images(dir.path().string());
  images.add(0, Category::validation, 1);
  images.add(0, Category::validation, 2);  // no bottleneck yet: left out, not created
  images.add(1, Category::validation, 3);
  images.add(1, Category::validation, 4);  // a file that does not read as numbers: left out
  images.add(1, Category::validation, 1);  // 1.jpg again, under its second label
  images.add(0, Category::testing, 5);     // held, but never a validation entry
  for (const char* name : {"1.jpg", "3.jpg", "5.jpg"}) images.cache().bottleneck(name);
  const std::string bottleneck_dir = images.cache().layout().bottleneck_dir;
  write_working_file(path_join(bottleneck_dir, "4.jpg_inception_v3.txt"), "x,y");
  images.console.clear();

  // An image's confidences by its number (its bottleneck starts with it).
  const std::map<float, std::vector<float>> confidences = {{1.0f, {0.75f, 0.25f}}, {3.0f, {0.5f, 0.875f}}};
  testing::FakeLayer layer;
  layer.confide = [&](const tf::Batch& chunk) {
    std::vector<float> rows;
    for (std::size_t row = 0; row < chunk.rows; ++row) {
      const std::vector<float>& c = confidences.at(chunk.bottlenecks[2 * row]);
      rows.insert(rows.end(), c.begin(), c.end());
    }
    return rows;
  };

  const ValidationThresholds thresholds = suggest_thresholds(layer, images.sampler(), 2, dir / "temp");

  // Entries in order: 1.jpg (listed under label0), 3.jpg, 1.jpg (under label1); 1.jpg's
  // ground truth has both labels each time.
  EXPECT_THAT(layer.calls, ElementsAre("output 3"));
  EXPECT_EQ(thresholds.rows, 3);
  EXPECT_THAT(thresholds.entries, ElementsAre(2, 3));
  ASSERT_EQ(thresholds.suggested.size(), 2u);
  // label0: 1.jpg at 0.75 twice, 3.jpg (without it) at 0.5: between them is exactly right.
  EXPECT_EQ(thresholds.suggested[0].threshold, 0.625);
  EXPECT_EQ(thresholds.suggested[0].precision, 1.0);
  EXPECT_EQ(thresholds.suggested[0].recall, 1.0);
  // label1: every entry has it, the lowest at 0.25: the threshold takes them all.
  EXPECT_EQ(thresholds.suggested[1].threshold, 0.125);
  EXPECT_EQ(thresholds.suggested[1].recall, 1.0);

  EXPECT_THAT(images.console.log(), IsEmpty());
  EXPECT_FALSE(path_exists(path_join(bottleneck_dir, "2.jpg_inception_v3.txt")));
  EXPECT_EQ(read_file_bytes(path_join(bottleneck_dir, "4.jpg_inception_v3.txt")), "x,y");
  EXPECT_TRUE(std::filesystem::is_empty(dir / "temp")) << "the tally's file stayed";
}

TEST(ModelReport, MetricsAndLogLinesHoldEveryLabelInOrderWithNullWhereUndefined) {
  LabelledImages labelled_images(2);
  labelled_images[0].label = "cats";
  labelled_images[1].label = "dogs";
  TestResult test{0.75f, 4, {}};
  test.labels.push_back(LabelQuality{2, 1, 1, 1, 0.5, 0.5, 0.5, 0.75});
  test.labels.push_back(LabelQuality{0, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ValidationThresholds thresholds;
  thresholds.rows = 3;
  thresholds.entries = {1, 0};
  // A threshold between two neighbouring floats, written whole.
  thresholds.suggested = {SuggestedThreshold{0.5 + std::ldexp(1.0, -25), 1.0, 1.0, 1.0}, SuggestedThreshold{}};

  EXPECT_EQ(metrics_text(labelled_images, test, thresholds),
            R"({"version": 2, "test_entries": 4, "accuracy": 0.75, "validation_entries": 3, "labels": [)"
            R"({"label": "cats", "test": {"entries": 2, "true_positives": 1, "false_positives": 1, )"
            R"("false_negatives": 1, "precision": 0.5, "recall": 0.5, "f1": 0.5, "average_precision": 0.75}, )"
            R"("suggested_threshold": {"entries": 1, "threshold": 0.5000000298023224, "precision": 1.0, )"
            R"("recall": 1.0, "f1": 1.0}}, )"
            R"({"label": "dogs", "test": {"entries": 0, "true_positives": 0, "false_positives": 0, )"
            R"("false_negatives": 0, "precision": null, "recall": null, "f1": null, "average_precision": null}, )"
            R"("suggested_threshold": {"entries": 0, "threshold": null, "precision": null, "recall": null, )"
            R"("f1": null}}]})");

  testing::CapturedConsole console;
  console.console().set_log_threshold(LogLevel::info);
  log_model_report(labelled_images, test, thresholds, console);
  EXPECT_EQ(console.log(),
            "INFO:mlworker:Label cats: 2 test entries, precision 0.5000, recall 0.5000, average precision 0.7500, "
            "suggested threshold 0.5000 (1 validation entries)\n"
            "INFO:mlworker:Label dogs: 0 test entries, precision none, recall none, average precision none, "
            "suggested threshold none (0 validation entries)\n");
}

// A model of many labels: each label adds its own object, the same size whatever the
// count (label names of equal length), so the file grows linearly.
TEST(ModelReport, MetricsGrowByOneObjectALabel) {
  const auto size_of = [](int labels) {
    LabelledImages labelled_images(static_cast<std::size_t>(labels));
    TestResult test{0.75f, 4 * labels, {}};
    ValidationThresholds thresholds;
    thresholds.rows = 3 * labels;
    for (int i = 0; i < labels; ++i) {
      labelled_images[static_cast<std::size_t>(i)].label = "label" + std::to_string(10000 + i);
      test.labels.push_back(LabelQuality{2, 1, 1, 1, 0.5, 0.5, 0.5, 0.75});
      thresholds.entries.push_back(1);
      thresholds.suggested.push_back(SuggestedThreshold{0.25, 1.0, 1.0, 1.0});
    }
    return metrics_text(labelled_images, test, thresholds).size();
  };
  const std::size_t one = size_of(1);
  const std::size_t thousand = size_of(1000);
  const std::size_t per_label = (size_of(2000) - thousand) / 1000;
  EXPECT_EQ(thousand, one + 999 * per_label + 2 * 3);  // 999 more objects; counts of three digits more
  EXPECT_LT(per_label, 300u);
}

}  // namespace
}  // namespace mlworker::retrain
