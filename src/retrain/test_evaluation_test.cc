/*
 * Runs the final test on a few cached images with a fake layer whose accuracy, predictions and
 * confidences the tests choose. The layer records its calls, which shows how the batch was cut
 * into chunks; the console log and the returned result show what became of the rows. The listing
 * test repeats one batch under several chunk sizes and expects the same log and qualities each
 * time.
 */
#include "retrain/test_evaluation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "common/failure.h"
#include "retrain/flags.h"
#include "support/retrain_fakes.h"
#include "support/temp_dir.h"

namespace mlworker::retrain {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Three labels; test images 4.jpg (label0), 7.jpg (label1), 9.jpg (label0 and label2).
class FinalTest : public ::testing::Test {
 protected:
  // Three test images give four entries, as 9.jpg is listed under two labels. The training image
  // must not show up in the test's count.
  void SetUp() override {
    images_.add(0, Category::testing, 4);
    images_.add(1, Category::testing, 7);
    images_.add(0, Category::testing, 9);
    images_.add(2, Category::testing, 9);
    images_.add(2, Category::training, 10);
  }

  TestResult run(const Json& settings = Json::object()) {
    flags_.update(settings);
    return run_final_test(flags_, dir_ / "work/temp", layer_, images_.sampler(), images_.labelled_images,
                          images_.console);
  }
  std::string log() const { return images_.console.log(); }

  // Declared first because images_ is built from its path.
  testing::TempDir dir_{"final_test"};
  testing::CachedImages images_{dir_.path().string()};
  TrainingSettings flags_;
  testing::FakeLayer layer_;
};

TEST_F(FinalTest, EvaluatesEveryTestEntryByDefaultAnd32BitPercentages) {
  // As a 32-bit value 35/400 lies just below 0.0875. Multiplied by 100 in double precision it
  // would be 8.7499998 and print as 8.7; rounded to 32 bits it is exactly 8.75 and prints as 8.8.
  layer_.accuracy = 35.0f / 400.0f;
  const TestResult result = run();
  EXPECT_EQ(result.accuracy, 35.0f / 400.0f);
  EXPECT_EQ(result.count, 4);  // 9.jpg once under each of its labels
  EXPECT_THAT(layer_.calls, ElementsAre("evaluate 4"));
  EXPECT_THAT(log(), HasSubstr("INFO:mlworker:Final test accuracy = 8.8% (N=4)\n"));
  EXPECT_THAT(log(), Not(HasSubstr("MISCLASSIFIED")));
}

TEST_F(FinalTest, MisclassifiedImagesAreListedWithEveryPredictedLabelWhateverTheChunks) {
  // Rows in order: 4.jpg [1 0 0], 9.jpg [1 0 1], 7.jpg [0 1 0], 9.jpg [1 0 1]; an image's
  // bottleneck starts with its number.
  const std::map<float, std::vector<float>> predicted = {
      {4.0f, {1, 0, 0}},  // right
      {9.0f, {1, 1, 1}},  // wrong in label1, both times
      {7.0f, {0, 0, 0}},  // nothing predicted
  };
  // The confidences they were rounded from: 0.5 rounds down, and is no predicted label.
  const std::map<float, std::vector<float>> confidences = {
      {4.0f, {0.9f, 0.2f, 0.1f}},
      {9.0f, {0.8f, 0.6f, 0.7f}},
      {7.0f, {0.3f, 0.4f, 0.5f}},
  };
  // The returned function keeps a reference to the map, so the map must live as long as layer_ may
  // call it; both maps last until the end of this test.
  const auto rows_of = [](const std::map<float, std::vector<float>>& values) {
    return [&values](const tf::Batch& chunk) {
      std::vector<float> rows;
      for (std::size_t row = 0; row < chunk.rows; ++row) {
        // A bottleneck here has two values, so row r starts at 2 * r, and its first value is the
        // image's number. An image missing from the map makes at() throw.
        const std::vector<float>& v = values.at(chunk.bottlenecks[2 * row]);
        rows.insert(rows.end(), v.begin(), v.end());
      }
      return rows;
    };
  };
  layer_.predict = rows_of(predicted);
  layer_.confide = rows_of(confidences);
  struct Case {
    std::size_t rows_per_chunk;
    std::string evaluation;
  };
  for (const Case& c : {Case{4, "evaluate 4"}, Case{3, "evaluate 3+1"}, Case{1, "evaluate 1+1+1+1"}}) {
    SCOPED_TRACE(c.evaluation);
    // Each case gets its own directory, images and console, so no cached file or log line of the
    // case before can satisfy its checks.
    testing::TempDir dir("final_test_chunks");
    testing::CachedImages images(dir.path().string());
    images.add(0, Category::testing, 4);
    images.add(1, Category::testing, 7);
    images.add(0, Category::testing, 9);
    images.add(2, Category::testing, 9);
    // A row takes 2 bottleneck values and 3 ground truths. Room for 3 rows is 15 values, which
    // cuts the four entries into 3+1.
    images.chunk_values = c.rows_per_chunk * (2 + 3);
    // layer_ is shared by the cases and would otherwise still hold the calls of the last one.
    layer_.calls.clear();
    flags_.update(Json{{"print_misclassified_test_images", true}});
    const TestResult result =
        run_final_test(flags_, dir / "work/temp", layer_, images.sampler(), images.labelled_images, images.console);
    EXPECT_EQ(result.count, 4);
    EXPECT_THAT(layer_.calls, ElementsAre(c.evaluation));
    // %70s pads to 70 characters and cuts nothing: a longer path (a deep temporary
    // directory) stands unpadded.
    const auto padded = [&](int id) {
      // The minimum keeps the unsigned subtraction from wrapping round when a path is longer than
      // 70 characters.
      const std::string& path = images.image(id);
      return std::string(70 - std::min<std::size_t>(70, path.size()), ' ') + path;
    };
    // One unbroken text fixes the order as well: accuracy, heading, then the wrong images in row
    // order across chunks. 4.jpg, which is right, would break it, and 7.jpg's line ends after the
    // two blanks.
    EXPECT_THAT(images.console.log(), HasSubstr("INFO:mlworker:Final test accuracy = 50.0% (N=4)\n"
                                                "INFO:mlworker:=== MISCLASSIFIED TEST IMAGES ===\n"
                                                "INFO:mlworker:" +
                                                padded(9) +
                                                "  label0, label1, label2\n"
                                                "INFO:mlworker:" +
                                                padded(7) +
                                                "  \n"
                                                "INFO:mlworker:" +
                                                padded(9) + "  label0, label1, label2\n"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "work/temp")) << "the listing's or the tally's file stayed";

    // Per label, over the same four entries: label0 has 4.jpg and both 9.jpg, all above
    // 0.5; label1 has only 7.jpg (0.4), below both 9.jpg (0.6, wrongly predicted);
    // label2 has both 9.jpg (0.7), and 7.jpg's 0.5 is no false positive.
    const struct {
      std::int64_t entries, true_positives, false_positives, false_negatives;
      // For label1 the only true entry, 7.jpg at 0.4, ranks third behind both 9.jpg at 0.6, so
      // precision there is 1/3. For the other labels every true entry ranks above the rest, which
      // gives 1.
      double average_precision;
    } expected[] = {{3, 3, 0, 0, 1.0}, {1, 0, 2, 1, 1.0 / 3.0}, {2, 2, 0, 0, 1.0}};
    // Stops the test here on a wrong count, before the loop indexes past the end.
    ASSERT_EQ(result.labels.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("label" + std::to_string(i));
      const LabelQuality& quality = result.labels[i];
      EXPECT_EQ(quality.entries, expected[i].entries);
      EXPECT_EQ(quality.true_positives, expected[i].true_positives);
      EXPECT_EQ(quality.false_positives, expected[i].false_positives);
      EXPECT_EQ(quality.false_negatives, expected[i].false_negatives);
      // An absent average becomes -1, which no expected value equals, so it fails the check.
      EXPECT_DOUBLE_EQ(quality.average_precision.value_or(-1), expected[i].average_precision);
    }
  }
}

TEST_F(FinalTest, NoTestExamplesIsAnOrdinaryFailureBeforeTheLayerRuns) {
  // Size 0 asks for no entries; -1 asks for every test entry, and there are none, as the images
  // below are for training and validation only.
  for (const Json& size : {Json(0), Json(-1)}) {
    SCOPED_TRACE(size.dump());
    testing::TempDir dir("final_test_empty");
    testing::CachedImages images(dir.path().string());
    images.add(0, Category::training, 1);
    images.add(1, Category::validation, 2);
    flags_.update(Json{{"test_batch_size", size}});
    EXPECT_THROW(
        run_final_test(flags_, dir_ / "work/temp", layer_, images.sampler(), images.labelled_images, images.console),
        WorkerError);
    // The refusal has to come before the evaluation, so the layer has recorded nothing.
    EXPECT_THAT(layer_.calls, IsEmpty());
  }
}

}  // namespace
}  // namespace mlworker::retrain
