// What the per-label report adds to a retrain: the tally of the final test's confidences
// (BM_TestTally, on confidences computed before) and the suggested thresholds' run over
// the validation entries (BM_ThresholdPass), against the final test itself
// (BM_FinalTest, the evaluation with its tally). Argument: the label count. The entries:
// 100 test and 100 validation entries (what 1 000 images give at the default 10 %), or
// two per label when there are more labels, each image under one label; bottlenecks of
// 2048 random values in the run's cache; the small Inception stand-in's session with a
// final layer of that many labels. Times are wall-clock: TensorFlow works on threads of
// its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.h"
#include "retrain/batches.h"
#include "retrain/bottleneck_cache.h"
#include "retrain/flags.h"
#include "retrain/model_report.h"
#include "retrain/quality_tally.h"
#include "retrain/test_evaluation.h"
#include "retrain/training_loop.h"
#include "stand_in_sessions.h"
#include "support/quiet_console.h"
#include "support/temp_dir.h"
#include "tf/retrain_session.h"

namespace mlworker {
namespace {

using retrain::Category;

constexpr int kBottleneckSize = 2048;
const char* const kArchitecture = "inception_v3";

struct ReportSetup {
  testing::TempDir dir{"model_report_bench"};
  testing::QuietConsole quiet;
  retrain::LabelledImages labelled_images;
  retrain::GroundTruths ground_truths;
  retrain::TrainingSettings flags;
  std::string temp_dir;
  std::unique_ptr<tf::RetrainSession> session;
  std::unique_ptr<retrain::SessionLayer> layer;
  std::unique_ptr<retrain::BottleneckCache> cache;
  std::mt19937_64 random{5};
  std::unique_ptr<retrain::BatchSampler> sampler;
  tf::Batch test_batch;             // every test entry, for the tally alone
  std::vector<float> test_outputs;  // the layer's output on it

  explicit ReportSetup(int labels) {
    const std::string bottleneck_dir = dir / "bottleneck";
    ensure_dir_exists(bottleneck_dir);
    const int entries = std::max(100, 2 * labels);
    std::normal_distribution<float> value(0.0f, 1.0f);
    labelled_images.resize(static_cast<std::size_t>(labels));
    for (int label = 0; label < labels; ++label)
      labelled_images[static_cast<std::size_t>(label)].label = "label" + std::to_string(label);
    for (const Category category : {Category::testing, Category::validation}) {
      for (int i = 0; i < entries; ++i) {
        const std::string name = std::string(category == Category::testing ? "t" : "v") + std::to_string(i) + ".jpg";
        const int label = i % labels;
        labelled_images[static_cast<std::size_t>(label)].in(category).push_back(name);
        ground_truths[name].push_back(label);
        std::vector<float> values(kBottleneckSize);
        for (float& v : values) v = std::max(0.0f, value(random));
        write_working_file(path_join(bottleneck_dir, name + "_" + kArchitecture + ".txt"),
                           retrain::bottleneck_text(values));
      }
    }
    session = bench::open_inception(dir, false, labels);
    layer = std::make_unique<retrain::SessionLayer>(*session);
    cache = std::make_unique<retrain::BottleneckCache>(
        labelled_images, retrain::CacheLayout{dir / "images", bottleneck_dir, kArchitecture},
        [](const std::string&) -> std::vector<float> { throw std::runtime_error("every file is cached"); }, quiet);
    sampler = std::make_unique<retrain::BatchSampler>(*cache, ground_truths, kBottleneckSize, random);
    temp_dir = dir / "work/temp";

    // A few steps, so that the outputs spread; then every entry read once into memory.
    for (int step = 0; step < 20; ++step) {
      session->train_step(sampler->draw_cached_batch(retrain::BatchSize{true, 0}, Category::validation).examples);
    }
    test_batch = sampler->draw_cached_batch(retrain::BatchSize{true, 0}, Category::testing).examples;
    test_outputs = session->output_as_it_stands(test_batch);
  }
};

ReportSetup& setup(int labels) {
  static std::map<int, std::unique_ptr<ReportSetup>> setups;
  std::unique_ptr<ReportSetup>& s = setups[labels];
  if (!s) s = std::make_unique<ReportSetup>(labels);
  return *s;
}

void BM_FinalTest(benchmark::State& state) {
  ReportSetup& s = setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        retrain::run_final_test(s.flags, s.temp_dir, *s.layer, *s.sampler, s.labelled_images, s.quiet));
  }
}

void BM_TestTally(benchmark::State& state) {
  ReportSetup& s = setup(static_cast<int>(state.range(0)));
  ensure_dir_exists(s.temp_dir);
  for (auto _ : state) {
    retrain::QualityTally tally(s.labelled_images.size(), path_join(s.temp_dir, "tally"));
    tally.add(s.test_outputs, s.test_batch.ground_truths);
    std::vector<retrain::LabelQuality> qualities;
    for (const auto& levels : tally.levels()) qualities.push_back(retrain::label_quality(levels));
    benchmark::DoNotOptimize(qualities);
  }
}

void BM_ThresholdPass(benchmark::State& state) {
  ReportSetup& s = setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(retrain::suggest_thresholds(*s.layer, *s.sampler, s.labelled_images.size(), s.temp_dir));
  }
}

void timed(benchmark::internal::Benchmark* b) {
  b->Arg(5)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}
BENCHMARK(BM_FinalTest)->Apply(timed);
BENCHMARK(BM_TestTally)->Apply(timed);
BENCHMARK(BM_ThresholdPass)->Apply(timed);

}  // namespace
}  // namespace mlworker

BENCHMARK_MAIN();
