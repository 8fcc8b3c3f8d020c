/*
 * Draws the test entries as a chunked batch, has the layer evaluate it, and turns the outcome into
 * an accuracy line, an optional listing of wrong images and a quality for each label. The callback
 * given to the layer is where the two meet: it pairs each chunk's predictions and confidences with
 * the rows batch.drawn() holds at that moment. Listing and tally gather across chunks and are read
 * back once the evaluation has returned.
 */
#include "retrain/test_evaluation.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "common/console.h"
#include "common/failure.h"
#include "common/file_error.h"
#include "common/files.h"
#include "common/scoped_file_path.h"
#include "platform/files.h"
#include "retrain/batches.h"
#include "retrain/flags.h"
#include "retrain/quality_tally.h"
#include "retrain/training_loop.h"

namespace mlworker::retrain {
namespace {

// The lines of the listing, made as the chunks pass and logged once the accuracy line
// is out. They can be as many as the batch has rows, each naming up to every label, so
// they wait in a file of the run's temporary directory, each as its length (8 bytes) and
// its bytes: a path may hold a line feed. The file goes with the listing.
class MisclassifiedListing {
 public:
  MisclassifiedListing(const std::string& temp_dir, const LabelledImages& labelled_images)
      : labelled_images_(labelled_images), path_(path_join(temp_dir, "misclassified_test_images")) {
    ensure_dir_exists(temp_dir);
    // Mode "w+" empties a file left under this name and lets log() read back what keep() wrote;
    // "b" keeps lengths and line feeds byte for byte.
    file_.reset(platform::open_stream(path_.path(), "w+b"));
    if (!file_) throw_file_error("create", path_.path(), errno);
  }

  void add(const DrawnBatch& chunk, const std::vector<float>& predictions) {
    const std::size_t labels = labelled_images_.size();
    // The loop below walks the predictions by pointer, so a wrong count would read past their end
    // or pair rows with the wrong images.
    if (predictions.size() != chunk.examples.rows * labels) {
      throw WorkerError(fmt::format("The final test gave {} predictions for {} images of {} labels", predictions.size(),
                                    chunk.examples.rows, labels));
    }
    for (std::size_t row = 0; row < chunk.examples.rows; ++row) {
      // Values lie row after row: with 3 labels, row 2 starts at value 6.
      const float* predicted = predictions.data() + row * labels;
      const float* truth = chunk.examples.ground_truths.data() + row * labels;
      bool wrong = false;
      std::string names;
      for (std::size_t c = 0; c < labels; ++c) {
        // A missed label makes the row wrong as much as an extra one does. Exact comparison works
        // because predictions are already rounded to 0 or 1.
        if (predicted[c] != truth[c]) wrong = true;
        if (predicted[c] == 1.0f) names += (names.empty() ? "" : ", ") + labelled_images_[c].label;
      }
      if (wrong) keep(fmt::sprintf("%70s  %s", chunk.image_paths[row], names));
    }
  }

  void log(Console& console) {
    console.info("=== MISCLASSIFIED TEST IMAGES ===");
    // A stream must be repositioned between writing and reading; rewind also clears its error
    // indicator, which the check after the loop relies on.
    std::rewind(file_.get());
    std::uint64_t length = 0;
    while (std::fread(&length, sizeof length, 1, file_.get()) == 1) {
      std::string line(length, '\0');
      if (std::fread(line.data(), 1, line.size(), file_.get()) != line.size()) break;
      console.info(line);
    }
    // Reaching the end of the file leaves the error indicator clear, so only a failed read throws
    // here.
    if (std::ferror(file_.get())) throw_file_error("read", path_.path(), errno);
  }

 private:
  void keep(const std::string& line) {
    const std::uint64_t length = line.size();
    if (std::fwrite(&length, sizeof length, 1, file_.get()) != 1 ||
        std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size()) {
      throw_file_error("write", path_.path(), errno);
    }
  }

  // unique_ptr calls this only for a stream that is not null, so a failed open closes nothing.
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };

  // Held by reference: the labels must outlive the listing.
  const LabelledImages& labelled_images_;
  // Declared before file_, because members are destroyed in reverse order: the stream is closed
  // before path_ goes.
  ScopedFilePath path_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace

TestResult run_final_test(const TrainingSettings& settings, const std::string& temp_dir, LayerTraining& layer,
                          BatchSampler& batches, const LabelledImages& labelled_images, Console& console) {
  const BatchSize size = settings.test_batch_size();
  ChunkedBatch batch = batches.draw_cached_batch_in_chunks(size, Category::testing);
  // Comes before the listing and the tally, so an empty batch fails before either opens a file.
  require_examples(batch.drawn(), "final test", size, "test_batch_size", false);
  std::optional<MisclassifiedListing> listing;
  if (settings.print_misclassified_test_images()) listing.emplace(temp_dir, labelled_images);
  // The listing makes this directory too, but exists only when asked for; the tally needs it in
  // either case.
  ensure_dir_exists(temp_dir);
  QualityTally tally(labelled_images.size(), path_join(temp_dir, "final_test_entries"));
  const tf::BatchEvaluation evaluation = layer.evaluate_in_chunks(
      batch, false, [&](const std::vector<float>& predictions, const std::vector<float>& confidences) {
        if (listing) listing->add(batch.drawn(), predictions);
        // The tally takes the unrounded confidences, as average precision depends on their
        // ranking, which rounding to 0 or 1 would lose.
        tally.add(confidences, batch.drawn().examples.ground_truths);
      });
  console.info(fmt::sprintf("Final test accuracy = %.1f%% (N=%d)", percent(evaluation.accuracy), evaluation.rows));
  if (listing) listing->log(console);
  TestResult result{evaluation.accuracy, evaluation.rows, {}};
  for (const std::vector<ConfidenceLevel>& levels : tally.levels()) result.labels.push_back(label_quality(levels));
  return result;
}

}  // namespace mlworker::retrain
