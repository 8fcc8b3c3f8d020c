/*
 * Checks the loop's order of work, its log lines, reports, summaries and saved graphs, and the
 * time format of the log, with fakes standing in for the layer, the summary writers and the
 * progress reports. A call to run() merges a case's settings into the fixture's flags and starts
 * the loop with a fixed clock; the fakes then hold what was called, in order, for the expectations
 * to compare. Flags, fakes and log outlive a run within one test, so tests that go through several
 * cases reset whatever would mix their results.
 */
#include "retrain/training_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>

#include "common/failure.h"
#include "common/files.h"
#include "retrain/flags.h"
#include "support/failure_text.h"
#include "support/recording_progress.h"
#include "support/retrain_fakes.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace mlworker::retrain {
namespace {

using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// 2024-03-05 06:07:08 UTC.
constexpr std::int64_t kSomeSecond = 1709618828;

system_clock::time_point at(std::int64_t seconds, std::int64_t nanoseconds = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

// The log lines' times are local: these tests read them in UTC.
class UtcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable must be set before tzset, which makes the C library read TZ again; log_time
    // depends on that zone through localtime_r.
    utc_.emplace("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override {
    // The override has to end before tzset runs, or the library would go on using UTC after the
    // test.
    utc_.reset();
    ::tzset();
  }

 private:
  // Optional so that the override starts in SetUp and ends inside TearDown, ahead of its tzset,
  // instead of at the fixture's destruction.
  std::optional<testing::ScopedEnvironment> utc_;
};

using LogTime = UtcTest;

// The fraction is cut, never rounded up: 1,000,999 ns is 1000 whole microseconds and prints
// .001000, and 999,999,999 ns stays at .999999 without carrying into the next second.
TEST_F(LogTime, LocalTimeWithMicrosecondsLeftOutWhenZero) {
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {at(0), "1970-01-01 00:00:00"},
      {at(kSomeSecond), "2024-03-05 06:07:08"},
      {at(kSomeSecond, 250'000), "2024-03-05 06:07:08.000250"},
      {at(kSomeSecond, 999), "2024-03-05 06:07:08"},  // below a microsecond: no fraction
      {at(kSomeSecond, 1'000'999), "2024-03-05 06:07:08.001000"},
      {at(kSomeSecond, 999'999'999), "2024-03-05 06:07:08.999999"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(log_time(time), text);
}

// Two labels: label0 trains on 1.jpg and 2.jpg, label1 on 5.jpg; each has one
// validation image (3, 6). Training batches hold 4 draws, validation batches 5.
class TrainingLoop : public UtcTest {
 protected:
  void SetUp() override {
    // The base must run first: without it the log times would be in the machine's own zone.
    UtcTest::SetUp();
    images_.add(0, Category::training, 1);
    images_.add(0, Category::training, 2);
    images_.add(0, Category::validation, 3);
    images_.add(1, Category::training, 5);
    images_.add(1, Category::validation, 6);
    flags_.update(Json{{"train_batch_size", 4}, {"validation_batch_size", 5}});
  }

  // Settings are merged, not replaced: a value passed to one run still holds in later runs of the
  // same test unless it is set again. The clock always gives the same instant, so every timed log
  // line carries the same text.
  void run(const Json& settings = Json::object(), bool distort = false) {
    flags_.update(settings);
    run_training_loop(
        flags_, TrainingRun{layer_, images_.sampler(), train_writer_, validation_writer_, progress_, images_.console,
                            [] { return at(kSomeSecond, 250'000); }, distort, dir_ / "work/intermediate"});
  }

  std::vector<std::int64_t> steps_of(const testing::RecordingWriter& writer) const {
    std::vector<std::int64_t> steps;
    for (const auto& summary : writer.summaries) steps.push_back(summary.second);
    return steps;
  }
  std::string log() const { return images_.console.log(); }
  // The log lines that contain `part`, each with its line end.
  std::string log_lines_with(const std::string& part) const {
    // getline strips the line end, so it is put back to let callers compare whole lines.
    std::string kept;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find(part) != std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  // Must be declared before images_, which is built from its path and, as members go in reverse
  // order, is destroyed before it.
  testing::TempDir dir_{"training_loop"};
  testing::CachedImages images_{dir_.path().string()};
  TrainingSettings flags_;
  testing::FakeLayer layer_;
  testing::RecordingWriter train_writer_;
  testing::RecordingWriter validation_writer_;
  testing::RecordingProgress progress_;
};

TEST_F(TrainingLoop, EvaluatesAtEveryMultipleOfTheIntervalAndAtTheLastStep) {
  struct Case {
    Json settings;
    std::vector<std::int64_t> evaluations;
  };
  // The case that relies on the default interval has to precede those that set 2.5, since the
  // flags carry over. With 2.5 only whole multiples can match a step, so 0, 5 and 10 evaluate but
  // 2.5 and 7.5 do not. In the run of 11 steps, step 10 is both a multiple and the last, and is
  // still evaluated once.
  const std::vector<Case> cases = {
      {Json{{"how_many_training_steps", 25}}, {0, 10, 20, 24}},  // the default interval, 10
      {Json{{"how_many_training_steps", 1}}, {0}},
      {Json{{"how_many_training_steps", 0}}, {}},
      {Json{{"how_many_training_steps", 11}, {"eval_step_interval", 2.5}}, {0, 5, 10}},
      {Json{{"how_many_training_steps", 12}, {"eval_step_interval", 2.5}}, {0, 5, 10, 11}},
      {Json{{"how_many_training_steps", 4}, {"eval_step_interval", 1}}, {0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // Fresh fakes, so that the steps and reports compared below belong to this case alone.
    layer_ = {};
    train_writer_ = {};
    validation_writer_ = {};
    progress_ = {};
    run(c.settings);
    const std::int64_t steps = c.settings["how_many_training_steps"].get<std::int64_t>();
    std::vector<std::int64_t> all_steps;
    for (std::int64_t i = 0; i < steps; ++i) all_steps.push_back(i);
    EXPECT_EQ(steps_of(train_writer_), all_steps);
    EXPECT_EQ(steps_of(validation_writer_), c.evaluations);
    std::vector<std::string> reports;
    for (const std::int64_t i : c.evaluations) {
      // The percentage counts the step as done: step 10 of 25 reports 11 * 100 / 25 = 44.
      reports.push_back(fmt::format("update {} Step {} of {}, accuracy: 50.0%",
                                    static_cast<double>(i + 1) * 100.0 / static_cast<double>(steps), i, steps));
    }
    EXPECT_EQ(progress_.updates(), reports);
  }
}

TEST_F(TrainingLoop, AnEvaluationLogsTrainsReportsInItsOrderWith32BitPercentages) {
  layer_.accuracy = 35.0f / 400.0f;  // 8.75 as a 32-bit product, 8.7499999 as a 64-bit one
  run(Json{{"how_many_training_steps", 2}});
  const std::string time = "2024-03-05 06:07:08.000250";
  std::string expected;
  for (const char* step : {"0", "1"}) {
    expected += "INFO:mlworker:" + time + ": Step " + step + ": Train accuracy = 8.8%\n";
    expected += "INFO:mlworker:" + time + ": Step " + step + ": Cross entropy = 0.250000\n";
    expected += "INFO:mlworker:" + time + ": Step " + step + ": Validation accuracy = 8.8% (N=5)\n";
  }
  EXPECT_EQ(log_lines_with(": Step "), expected);
  EXPECT_THAT(progress_.calls, ElementsAre("stop_if_canceled", "update 50 Step 0 of 2, accuracy: 8.8%",
                                           "stop_if_canceled", "update 100 Step 1 of 2, accuracy: 8.8%"));
  // The train evaluation runs without a summary and only the validation one asks for it, which is
  // why each writer gets a single entry per step below.
  EXPECT_THAT(layer_.calls, ElementsAre("train_step 4", "evaluate 4", "evaluate 5 with summary", "train_step 4",
                                        "evaluate 4", "evaluate 5 with summary"));
  EXPECT_THAT(train_writer_.summaries, ElementsAre(std::pair<std::string, std::int64_t>{"train summary 1", 0},
                                                   std::pair<std::string, std::int64_t>{"train summary 2", 1}));
  // The numbers match the evaluation's place among the layer's calls: third in step 0, sixth by
  // the end of step 1.
  EXPECT_THAT(validation_writer_.summaries,
              ElementsAre(std::pair<std::string, std::int64_t>{"validation summary 3", 0},
                          std::pair<std::string, std::int64_t>{"validation summary 6", 1}));
}

TEST_F(TrainingLoop, AValidationBatchInChunksIsOneEvaluationOfTheWholeBatch) {
  // B and C are both 2 here, so 8 values make two rows and the 5 validation rows arrive as 2 + 2 +
  // 1. The log, summary and report must still show one evaluation with N=5.
  images_.chunk_values = 2 * (2 + 2);  // two rows of B + C values
  run(Json{{"how_many_training_steps", 1}});
  EXPECT_THAT(layer_.calls, ElementsAre("train_step 4", "evaluate 4", "evaluate 2+2+1 with summary"));
  EXPECT_THAT(log(), HasSubstr(": Step 0: Validation accuracy = 50.0% (N=5)\n"));
  EXPECT_THAT(validation_writer_.summaries,
              ElementsAre(std::pair<std::string, std::int64_t>{"validation summary 3", 0}));
  EXPECT_THAT(progress_.updates(), ElementsAre("update 100 Step 0 of 1, accuracy: 50.0%"));
}

// The first check already cancels, so no update follows it and, of the 20 steps asked for, no
// second training step runs.
TEST_F(TrainingLoop, ACancellationComesAfterTheLogLinesAndBeforeTheReport) {
  progress_.cancel_from_check(1);
  EXPECT_THROW(run(Json{{"how_many_training_steps", 20}}), JobCanceledException);
  EXPECT_THAT(log(), HasSubstr("Step 0: Validation accuracy = 50.0% (N=5)\n"));
  EXPECT_THAT(progress_.calls, ElementsAre("stop_if_canceled"));
  EXPECT_THAT(layer_.calls, ElementsAre("train_step 4", "evaluate 4", "evaluate 5 with summary"));
}

// With one step the last-step test would hold by itself, so this pins the order of the two
// conditions: the remainder is taken first and fails. The training step and its summary come
// before that check, hence one call and one entry under step 0.
TEST_F(TrainingLoop, AZeroEvaluationIntervalFailsAtTheFirstStepEvenWhenItIsTheLast) {
  for (const Json& steps : {Json(5), Json(1)}) {
    for (const Json& interval : {Json(0), Json(0.0)}) {
      SCOPED_TRACE(steps.dump() + " steps, interval " + interval.dump());
      layer_ = {};
      train_writer_ = {};
      EXPECT_THROW(run(Json{{"how_many_training_steps", steps}, {"eval_step_interval", interval}}), WorkerError);
      EXPECT_THAT(layer_.calls, ElementsAre("train_step 4"));
      EXPECT_THAT(steps_of(train_writer_), ElementsAre(0));
    }
  }
  // The log is never cleared between the four runs, so this covers all of them.
  EXPECT_EQ(log_lines_with(": Step "), "");
}

// An empty training batch must stop the run before any call to the layer. An empty validation
// batch is noticed later, after the training step and the train evaluation.
TEST_F(TrainingLoop, BatchesWithoutExamplesFailBeforeTheyAreRun) {
  struct Case {
    std::string what;
    Json settings;
    std::vector<std::string> calls_before;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no training draws", Json{{"train_batch_size", 0}}, {}, "train_batch_size is 0"},
      {"no validation draws",
       Json{{"validation_batch_size", 0}},
       {"train_step 4", "evaluate 4"},
       "validation_batch_size is 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    layer_ = {};
    const std::string e = testing::failure_of([&] { run(c.settings); });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_THAT(e, HasSubstr(c.failure));
    EXPECT_EQ(layer_.calls, c.calls_before);
    // Restores the sizes for the next case; otherwise the training size of 0 would carry over and
    // fail the validation case too early.
    flags_.update(Json{{"train_batch_size", 4}, {"validation_batch_size", 5}});
  }
}

TEST_F(TrainingLoop, WithDistortionsTrainingBatchesAreComputedAfreshAndValidationComesFromTheCache) {
  // Three steps with an interval of 2 evaluate at 0 and 2. The train evaluations reuse the batch
  // already drawn, so 3 steps of 4 draws read 12 images and no more.
  run(Json{{"how_many_training_steps", 3}, {"eval_step_interval", 2}}, /*distort=*/true);
  EXPECT_THAT(layer_.calls, ElementsAre("train_step 4", "evaluate 4", "evaluate 5 with summary", "train_step 4",
                                        "train_step 4", "evaluate 4", "evaluate 5 with summary"));
  // Every training draw read its image; no training image got a bottleneck file.
  ASSERT_EQ(images_.distorted.size(), 12u);
  // The images' contents are their ids; 3 and 6 would mean that validation images had gone through
  // the distortion.
  for (const std::string& bytes : images_.distorted) EXPECT_THAT(bytes, ::testing::AnyOf("1", "2", "5"));
  const std::string cache = dir_ / "bottleneck";
  // A bottleneck file appears only for an image that was drawn through the cache, so these files
  // show which path each category took.
  for (int id : {1, 2, 5}) EXPECT_FALSE(path_exists(cache + "/" + std::to_string(id) + ".jpg_inception_v3.txt"));
  for (int id : {3, 6}) EXPECT_TRUE(path_exists(cache + "/" + std::to_string(id) + ".jpg_inception_v3.txt"));

  // A negative size draws nothing with distortions.
  layer_ = {};
  const std::string e = testing::failure_of([&] { run(Json{{"train_batch_size", -1}}, /*distort=*/true); });
  EXPECT_NE(e, "") << "no failure";
  EXPECT_THAT(e, HasSubstr("train_batch_size is negative"));
  EXPECT_THAT(layer_.calls, IsEmpty());
}

// From the cache a negative size takes all entries: images 1, 2 and 5 for training, 3 and 6 for
// validation, the same number at every step. The test above shows the other outcome, where a
// distorted batch of negative size fails.
TEST_F(TrainingLoop, ANegativeTrainingBatchSizeTrainsOnEveryTrainingEntry) {
  run(Json{{"how_many_training_steps", 2}, {"train_batch_size", -1}, {"validation_batch_size", -1}});
  EXPECT_THAT(layer_.calls, ElementsAre("train_step 3", "evaluate 3", "evaluate 2 with summary", "train_step 3",
                                        "evaluate 3", "evaluate 2 with summary"));
}

TEST_F(TrainingLoop, ALabelWithoutValidationImagesEndsTheRunAtTheFirstEvaluation) {
  images_.add(2, Category::training, 8);  // label2 has no validation image
  // Many more draws than the fixture's 5 give the run ample occasion to reach label2 in its first
  // validation batch.
  flags_.update(Json{{"validation_batch_size", 100}});
  EXPECT_THROW(run(Json{{"how_many_training_steps", 20}}), WorkerError);
  const std::string text = log();
  const auto train_lines = text.find("Step 0: Cross entropy = 0.250000\n");
  const auto fatal_line = text.find("FATAL:mlworker:Label label2 has no images in the category validation.\n");
  // Both searches must succeed before the positions are compared: npos is the largest value, so a
  // missing fatal line would pass as coming later.
  ASSERT_NE(train_lines, std::string::npos);
  ASSERT_NE(fatal_line, std::string::npos);
  EXPECT_LT(train_lines, fatal_line);
  EXPECT_THAT(text, Not(HasSubstr("Validation accuracy")));
  // The failure comes while the validation batch is handled, before the cancellation check and the
  // report.
  EXPECT_THAT(progress_.calls, IsEmpty());
}

TEST_F(TrainingLoop, IntermediateGraphsAtPositiveMultiplesOfTheFrequency) {
  struct Case {
    Json settings;
    std::vector<std::int64_t> saved;
  };
  // Nine steps are numbered 0 to 8, so a frequency of 4 saves at 4 and 8, step 0 being left out. A
  // frequency of 0 saves nothing and, unlike an evaluation interval of 0, is no failure.
  const std::vector<Case> cases = {
      {Json{{"how_many_training_steps", 9}, {"intermediate_store_frequency", 4}}, {4, 8}},
      {Json{{"how_many_training_steps", 9}, {"intermediate_store_frequency", 0}}, {}},
      {Json{{"how_many_training_steps", 11}, {"intermediate_store_frequency", 2.5}}, {5, 10}},
  };
  const std::string dir = dir_ / "work/intermediate";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    // Graphs and log lines of the previous case are removed, so they cannot stand in for ones this
    // case should have produced.
    rmtree(dir);
    images_.console.clear();
    layer_ = {};
    run(c.settings);
    std::string expected_log;
    for (const std::int64_t i : c.saved) {
      const std::string file = path_join(dir, "intermediate_" + std::to_string(i) + ".pb");
      // The save follows the training step of the same number, so intermediate_4.pb holds the
      // graph after 5 steps.
      EXPECT_EQ(read_file_bytes(file), fmt::format("graph after {} steps", i + 1));
      expected_log += "INFO:mlworker:Save intermediate result to : " + file + "\n";
    }
    EXPECT_FALSE(path_exists(path_join(dir, "intermediate_0.pb")));
    EXPECT_EQ(log_lines_with("Save intermediate"), expected_log);
  }
}

}  // namespace
}  // namespace mlworker::retrain
