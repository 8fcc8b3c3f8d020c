/*
 * Trains the new layer one step at a time: a batch is drawn, refused if empty, trained on and its
 * summary filed, and then the step number decides whether to evaluate and whether to save the
 * graph. What lasts between steps lives in the objects that TrainingRun refers to; the functions
 * here keep no state. An evaluation reuses the batch just trained on, so its train figures
 * describe the layer after that step. Failures and a cancellation leave as exceptions, which end
 * the loop where it stands.
 */
#include "retrain/training_loop.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <ctime>

#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "retrain/batches.h"
#include "retrain/flags.h"
#include "retrain/progress.h"

namespace mlworker::retrain {
namespace {

// Step 2 of the loop: the evaluation, its log lines and its report.
void evaluate_at_step(std::int64_t i, std::int64_t steps, const DrawnBatch& train_batch,
                      const TrainingSettings& settings, const TrainingRun& run) {
  // No summary is asked for here: the training step has already filed one for this batch under
  // step i.
  const tf::Evaluation train = run.layer.evaluate(train_batch.examples, false);
  run.console.info(
      fmt::sprintf("%s: Step %d: Train accuracy = %.1f%%", log_time(run.now()), i, percent(train.accuracy)));
  run.console.info(fmt::sprintf("%s: Step %d: Cross entropy = %f", log_time(run.now()), i, train.cross_entropy));

  const BatchSize size = settings.validation_batch_size();
  ChunkedBatch validation_batch = run.batches.draw_cached_batch_in_chunks(size, Category::validation);
  // The last argument is false even in a run that distorts, because validation draws from the
  // cache, where a negative size means every entry.
  require_examples(validation_batch.drawn(), "validation batch", size, "validation_batch_size", false);
  const tf::BatchEvaluation validation =
      run.layer.evaluate_in_chunks(validation_batch, true, [](const std::vector<float>&, const std::vector<float>&) {});
  run.validation_writer.add_summary(validation.summary, i);
  // N is the count of rows evaluated, not the setting, which may be negative.
  run.console.info(fmt::sprintf("%s: Step %d: Validation accuracy = %.1f%% (N=%d)", log_time(run.now()), i,
                                percent(validation.accuracy), validation.rows));

  run.progress.stop_if_canceled();
  // Counting i + 1 makes the last step report 100, while the text shows i itself: step 0 of 2
  // reports 50. The division is sound because an evaluation happens only when steps is at least 1.
  run.progress.update(static_cast<double>(i + 1) * 100.0 / static_cast<double>(steps),
                      fmt::format("Step {0} of {1}, accuracy: {2:.1f}%", i, steps, percent(validation.accuracy)));
}

void save_intermediate_graph(std::int64_t i, const TrainingRun& run) {
  const std::string& dir = run.intermediate_output_graphs_dir;
  ensure_dir_exists(dir);
  const std::string file = path_join(dir, "intermediate_" + std::to_string(i) + ".pb");
  run.console.info("Save intermediate result to : " + file);
  write_working_file(file, run.layer.frozen_graph());
}

}  // namespace

void run_training_loop(const TrainingSettings& settings, const TrainingRun& run) {
  const std::int64_t steps = settings.how_many_training_steps();
  for (std::int64_t i = 0; i < steps; ++i) {
    const BatchSize size = settings.train_batch_size();
    const DrawnBatch train_batch = run.distort ? run.batches.draw_distorted_batch(size, Category::training)
                                               : run.batches.draw_cached_batch(size, Category::training);
    require_examples(train_batch, "training batch", size, "train_batch_size", run.distort);
    run.train_writer.add_summary(run.layer.train_step(train_batch.examples), i);

    // The remainder comes first, so an interval of 0 fails even at the last step.
    if (is_multiple_of(i, settings.eval_step_interval(), "eval_step_interval") || i + 1 == steps) {
      evaluate_at_step(i, steps, train_batch, settings, run);
    }

    const Number frequency = settings.intermediate_store_frequency();
    // The sign is tested first, so a frequency of 0 turns saving off and never reaches the
    // remainder. A frequency of 2.5 over 11 steps saves at 5 and 10.
    if (frequency.real > 0 && is_multiple_of(i, frequency, "intermediate_store_frequency") && i > 0) {
      save_intermediate_graph(i, run);
    }
  }
}

std::string log_time(std::chrono::system_clock::time_point time) {
  using std::chrono::microseconds;
  // Rounding down, not towards zero, keeps the fraction from being negative before 1970: -0.25 s
  // becomes second -1 and 750000 microseconds.
  const auto since_epoch = std::chrono::floor<microseconds>(time.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto fraction = (since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  localtime_r(&whole, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::string result(text, length);
  if (fraction != 0) result += fmt::format(".{:06d}", fraction);
  return result;
}

void require_examples(const DrawnBatch& batch, const std::string& what, const BatchSize& size,
                      const std::string& setting, bool distorted) {
  if (batch.examples.rows > 0) return;
  // The order matters: once a plain 0 is ruled out, the size was negative, and only the source of
  // the batch decides which explanation fits.
  if (!size.every) throw WorkerError(fmt::format("The {} holds no examples: {} is 0", what, setting));
  if (distorted) {
    throw WorkerError(fmt::format(
        "The {} holds no examples: {} is negative, and a batch of distorted images draws none then", what, setting));
  }
  throw WorkerError(fmt::format("The {} holds no examples: {} takes every entry, and there are none", what, setting));
}

}  // namespace mlworker::retrain
