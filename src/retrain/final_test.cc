/*
 * Measures the trained layer on the testing images and reports the accuracy with the number of
 * images behind it. run_final_test() draws the batch, evaluates it once and, if the setting asks
 * for it, passes the same batch and predictions to log_misclassified(), so the listed images are
 * those the accuracy counts.
 */
#include "retrain/final_test.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include "common/console.h"
#include "common/failure.h"
#include "retrain/batches.h"
#include "retrain/flags.h"
#include "retrain/training_loop.h"

namespace mlworker::retrain {
namespace {

void log_misclassified(const DrawnBatch& batch, const tf::Evaluation& evaluation, const ImageLists& image_lists,
                       Console& console) {
  console.info("=== MISCLASSIFIED TEST IMAGES ===");
  const std::size_t labels = image_lists.size();
  for (std::size_t row = 0; row < batch.examples.rows; ++row) {
    // Both arrays are stored row by row with one column per label: with 3 labels, row 2 starts at
    // element 6.
    const float* predicted = evaluation.predictions.data() + row * labels;
    const float* truth = batch.examples.ground_truths.data() + row * labels;
    bool wrong = false;
    std::string names;
    for (std::size_t c = 0; c < labels; ++c) {
      // Exact comparison, so predictions must be whole 0s and 1s like the truths.
      if (predicted[c] != truth[c]) wrong = true;
      if (predicted[c] == 1.0f) names += (names.empty() ? "" : ", ") + image_lists[c].label;
    }
    if (wrong) console.info(fmt::sprintf("%70s  %s", batch.image_paths[row], names));
  }
}

}  // namespace

TestResult run_final_test(const Flags& FLAGS, LayerTraining& layer, BatchSampler& batches,
                          const ImageLists& image_lists, Console& console) {
  const DrawnBatch batch = batches.get_random_cached_bottlenecks(FLAGS.test_batch_size(), Category::testing);
  require_examples(batch, "final test", FLAGS, "test_batch_size", false);
  const tf::Evaluation evaluation = layer.evaluate(batch.examples, false);
  const auto rows = static_cast<std::int64_t>(batch.examples.rows);
  console.info(fmt::sprintf("Final test accuracy = %.1f%% (N=%d)", percent(evaluation.accuracy), rows));
  if (FLAGS.print_misclassified_test_images()) {
    // log_misclassified() indexes by rows times labels without bounds checks: 10 images of 3
    // labels need 30 predictions.
    if (evaluation.predictions.size() != batch.examples.rows * image_lists.size()) {
      throw WorkerError(fmt::format("The final test gave {} predictions for {} images of {} labels",
                                    evaluation.predictions.size(), rows, image_lists.size()));
    }
    log_misclassified(batch, evaluation, image_lists, console);
  }
  return TestResult{evaluation.accuracy, rows};
}

}  // namespace mlworker::retrain
