// What retraining costs around TensorFlow, against the raw TensorFlow cost of the same work.
//
// Caching, per image, on the full-size Inception v3 stand-in (real layer shapes, random
// weights): BM_CacheBottleneck is the cache's path for a missing file (image read,
// bottleneck computed, file written, read and parsed back); BM_BareBottleneck is the
// session's bottleneck_of_jpeg on the same JPEG bytes. Their ratio is what the cache adds;
// BM_CacheAroundFixedBottleneck is that addition alone.
//
// One training step, batch 100, 2048 values, 3 labels: BM_TrainStepFromCache draws the
// batch from the cached files and trains on it, as the training loop does;
// BM_ReadFilesThenTrain reads and parses 100 of the same files with from_chars and trains
// on the batch they make; BM_ReadFiles and BM_BareTrainStep are its two halves. Training
// does not run the base network (the bottleneck placeholder is fed), so the small
// stand-in serves there. BM_QuantizedTrainStepFromCache and BM_QuantizedBareTrainStep are
// the same steps of the quantised layer (quantize_layer), on the same files and batch:
// their ratios to the float ones are what the quantisation costs.
//
// Distortions, batch 100, on the full-size stand-in with all four set:
// BM_DistortedTrainStep draws the batch (each image read from its file and passed through
// the distortion graph and the base network) and trains on it, as the loop does;
// BM_BareDistortedBottlenecks is the raw cost of the same network work, 100 pairs of
// session runs on JPEG bytes in memory.
//
// Times are wall-clock: TensorFlow works on threads of its own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "retrain/batches.h"
#include "retrain/bottleneck_cache.h"
#include "stand_in_sessions.h"
#include "support/quiet_console.h"
#include "support/temp_dir.h"
#include "tf/retrain_session.h"
#include "tf/retrain_session_state.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"
#include "tf/training_graph.h"

namespace mlworker {
namespace {

using retrain::Category;

constexpr int kImageSize = 256;
constexpr int kCachingImages = 4;
constexpr int kBottleneckSize = 2048;
constexpr int kLabels = 3;
constexpr int kFilesPerLabel = 200;
constexpr int kBatchSize = 100;
const char* const kArchitecture = "inception_v3";

std::unique_ptr<tf::RetrainSession> open_inception(const testing::TempDir& dir, bool full_size,
                                                   const std::optional<tf::Distortions>& distortions = {},
                                                   bool quantize_layer = false) {
  return bench::open_inception(dir, full_size, kLabels, distortions, quantize_layer);
}

// Caching: a few JPEG files under one label, and the full-size network's session. The
// caches keep no values in memory, so a bottleneck whose file was removed is computed again.
constexpr std::size_t kNothingInMemory = 0;

struct CachingSetup {
  testing::TempDir dir{"retrain_bench_caching"};
  std::vector<std::string> jpegs;
  retrain::LabelledImages labelled_images;
  std::unique_ptr<tf::RetrainSession> session = open_inception(dir, true);
  testing::QuietConsole quiet;
  std::unique_ptr<retrain::BottleneckCache> cache;

  CachingSetup() {
    const std::string image_dir = dir / "images";
    ensure_dir_exists(image_dir);
    labelled_images.push_back(retrain::LabelImages{"label", {}, {}, {}});
    for (int i = 0; i < kCachingImages; ++i) {
      jpegs.push_back(tf::noisy_jpeg(kImageSize, static_cast<std::uint32_t>(i + 1)));
      const std::string name = std::to_string(i + 1) + ".jpg";
      write_file_atomically(path_join(image_dir, name), jpegs.back());
      labelled_images[0].training.push_back(name);
    }
    cache = std::make_unique<retrain::BottleneckCache>(
        labelled_images, retrain::CacheLayout{image_dir, dir / "bottleneck", kArchitecture},
        [this](const std::string& jpeg) { return session->bottleneck_of_jpeg(jpeg); }, quiet, kNothingInMemory);
    fixed_bottleneck = session->bottleneck_of_jpeg(jpegs[0]);  // the first run prepares the graph: not timed
    fixed_cache = std::make_unique<retrain::BottleneckCache>(
        labelled_images, retrain::CacheLayout{image_dir, dir / "fixed_bottleneck", kArchitecture},
        [this](const std::string&) { return fixed_bottleneck; }, quiet, kNothingInMemory);
  }

  std::vector<float> fixed_bottleneck;
  std::unique_ptr<retrain::BottleneckCache> fixed_cache;  // computes nothing: its bottleneck is fixed
};

CachingSetup& caching() {
  static CachingSetup instance;
  return instance;
}

void BM_CacheBottleneck(benchmark::State& state) {
  CachingSetup& s = caching();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t index = i++ % kCachingImages;
    const std::string path = retrain::bottleneck_path_of(s.labelled_images, "label", index, s.dir / "bottleneck",
                                                         Category::training, kArchitecture, s.quiet);
    ::unlink(path.c_str());
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.cache->bottleneck_of_image("label", index, Category::training));
  }
}

// The cache's own work alone: the same path with a function that hands back a bottleneck
// computed earlier. Added to BM_BareBottleneck it gives the caching path without the
// noise of a second network run.
void BM_CacheAroundFixedBottleneck(benchmark::State& state) {
  CachingSetup& s = caching();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::int64_t index = i++ % kCachingImages;
    const std::string path = retrain::bottleneck_path_of(s.labelled_images, "label", index, s.dir / "fixed_bottleneck",
                                                         Category::training, kArchitecture, s.quiet);
    ::unlink(path.c_str());
    state.ResumeTiming();
    benchmark::DoNotOptimize(s.fixed_cache->bottleneck_of_image("label", index, Category::training));
  }
}

void BM_BareBottleneck(benchmark::State& state) {
  CachingSetup& s = caching();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.session->bottleneck_of_jpeg(s.jpegs[static_cast<size_t>(i++ % kCachingImages)]));
  }
}

// Training: bottleneck files of random values (as the cache writes them) under three
// labels, and the small network's sessions with the same final layer, float and quantised.
// The export's frozen graph of the full-size network and a final layer: freezing and
// its bytes, the files aside.
void BM_FrozenGraph(benchmark::State& state) {
  CachingSetup& s = caching();
  for (auto _ : state) benchmark::DoNotOptimize(s.session->frozen_graph());
}

struct TrainingSetup {
  testing::TempDir dir{"retrain_bench_training"};
  retrain::LabelledImages labelled_images;
  retrain::GroundTruths ground_truths;
  testing::QuietConsole quiet;
  std::unique_ptr<tf::RetrainSession> session = open_inception(dir, false);
  std::unique_ptr<tf::RetrainSession> quantized_session = open_inception(dir, false, std::nullopt, true);
  std::unique_ptr<retrain::BottleneckCache> cache;
  std::mt19937_64 random{11};
  std::unique_ptr<retrain::BatchSampler> sampler;
  // The same files read on every draw, as a run does past its memory bound.
  std::unique_ptr<retrain::BottleneckCache> files_cache;
  std::unique_ptr<retrain::BatchSampler> files_sampler;
  std::vector<std::string> batch_files;          // the bottleneck files of one drawn batch
  std::vector<std::vector<float>> batch_truths;  // and the ground truths of its rows

  TrainingSetup() {
    const std::string image_dir = dir / "images";
    const std::string bottleneck_dir = dir / "bottleneck";
    ensure_dir_exists(bottleneck_dir);
    std::normal_distribution<float> value(0.0f, 1.0f);
    int id = 0;
    for (int label = 0; label < kLabels; ++label) {
      labelled_images.push_back(retrain::LabelImages{"label" + std::to_string(label), {}, {}, {}});
      for (int i = 0; i < kFilesPerLabel; ++i) {
        const std::string name = std::to_string(++id) + ".jpg";
        labelled_images.back().training.push_back(name);
        ground_truths[name].push_back(label);
        std::vector<float> values(kBottleneckSize);
        for (float& v : values) v = std::max(0.0f, value(random));
        write_working_file(path_join(bottleneck_dir, name + "_" + kArchitecture + ".txt"),
                           retrain::bottleneck_text(values));
      }
    }
    cache = std::make_unique<retrain::BottleneckCache>(
        labelled_images, retrain::CacheLayout{image_dir, bottleneck_dir, kArchitecture},
        [](const std::string&) -> std::vector<float> { throw std::runtime_error("every file is cached"); }, quiet);
    sampler = std::make_unique<retrain::BatchSampler>(*cache, ground_truths, kBottleneckSize, random);
    files_cache = std::make_unique<retrain::BottleneckCache>(
        labelled_images, retrain::CacheLayout{image_dir, bottleneck_dir, kArchitecture},
        [](const std::string&) -> std::vector<float> { throw std::runtime_error("every file is cached"); }, quiet, 0);
    files_sampler = std::make_unique<retrain::BatchSampler>(*files_cache, ground_truths, kBottleneckSize, random);
    const retrain::DrawnBatch batch =
        sampler->draw_cached_batch(retrain::BatchSize{false, kBatchSize}, Category::training);
    for (size_t row = 0; row < batch.examples.rows; ++row) {
      const std::string name = batch.image_paths[row].substr(batch.image_paths[row].rfind('/') + 1);
      batch_files.push_back(path_join(bottleneck_dir, name + "_" + kArchitecture + ".txt"));
      batch_truths.emplace_back(
          batch.examples.ground_truths.begin() + static_cast<std::ptrdiff_t>(row * kLabels),
          batch.examples.ground_truths.begin() + static_cast<std::ptrdiff_t>((row + 1) * kLabels));
    }
    // The first run prepares the graph: not timed.
    session->train_step(read_batch());
    quantized_session->train_step(read_batch());
  }

  // The batch of batch_files, read and parsed with from_chars and nothing else.
  tf::Batch read_batch() const {
    tf::Batch batch;
    batch.bottlenecks.reserve(static_cast<size_t>(kBatchSize * kBottleneckSize));
    for (size_t row = 0; row < batch_files.size(); ++row) {
      const std::string text = read_file_bytes(batch_files[row]);
      const char* p = text.data();
      const char* const end = p + text.size();
      while (p < end) {
        float v = 0;
        p = std::from_chars(p, end, v).ptr + 1;  // past the comma
        batch.bottlenecks.push_back(v);
      }
      batch.ground_truths.insert(batch.ground_truths.end(), batch_truths[row].begin(), batch_truths[row].end());
      ++batch.rows;
    }
    return batch;
  }
};

TrainingSetup& training() {
  static TrainingSetup instance;
  return instance;
}

void train_steps(benchmark::State& state, retrain::BatchSampler& sampler, tf::RetrainSession& session) {
  for (auto _ : state) {
    const retrain::DrawnBatch batch =
        sampler.draw_cached_batch(retrain::BatchSize{false, kBatchSize}, Category::training);
    benchmark::DoNotOptimize(session.train_step(batch.examples));
  }
}

// Drawn from the run's cache: after the first draw of each image, from memory.
void BM_TrainStepFromCache(benchmark::State& state) { train_steps(state, *training().sampler, *training().session); }

// The draw alone, from memory.
void BM_DrawFromCache(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        training().sampler->draw_cached_batch(retrain::BatchSize{false, kBatchSize}, Category::training));
  }
}

// Drawn from the files on every draw (a cache without memory).
void BM_TrainStepFromFiles(benchmark::State& state) {
  train_steps(state, *training().files_sampler, *training().session);
}

void BM_QuantizedTrainStepFromCache(benchmark::State& state) {
  train_steps(state, *training().sampler, *training().quantized_session);
}

void BM_ReadFilesThenTrain(benchmark::State& state) {
  TrainingSetup& s = training();
  for (auto _ : state) benchmark::DoNotOptimize(s.session->train_step(s.read_batch()));
}

void BM_ReadFiles(benchmark::State& state) {
  TrainingSetup& s = training();
  for (auto _ : state) benchmark::DoNotOptimize(s.read_batch());
}

void bare_train_steps(benchmark::State& state, tf::RetrainSession& session) {
  const tf::Batch batch = training().read_batch();
  for (auto _ : state) benchmark::DoNotOptimize(session.train_step(batch));
}

void BM_BareTrainStep(benchmark::State& state) { bare_train_steps(state, *training().session); }

void BM_QuantizedBareTrainStep(benchmark::State& state) { bare_train_steps(state, *training().quantized_session); }

// Training on distorted images: JPEG files under three labels and the full-size
// network's session with all four distortions.
struct DistortedSetup {
  testing::TempDir dir{"retrain_bench_distorted"};
  std::vector<std::string> jpegs;  // by image number - 1
  retrain::LabelledImages labelled_images;
  retrain::GroundTruths ground_truths;
  testing::QuietConsole quiet;
  std::unique_ptr<tf::RetrainSession> session = open_inception(dir, true, tf::Distortions{true, 10, 10, 10});
  std::unique_ptr<retrain::BottleneckCache> cache;
  std::mt19937_64 random{13};
  std::unique_ptr<retrain::BatchSampler> sampler;

  DistortedSetup() {
    const std::string image_dir = dir / "images";
    ensure_dir_exists(image_dir);
    for (int label = 0; label < kLabels; ++label) {
      labelled_images.push_back(retrain::LabelImages{"label" + std::to_string(label), {}, {}, {}});
      for (int i = 0; i < kCachingImages; ++i) {
        jpegs.push_back(tf::noisy_jpeg(kImageSize, static_cast<std::uint32_t>(jpegs.size() + 1)));
        const std::string name = std::to_string(jpegs.size()) + ".jpg";
        write_file_atomically(path_join(image_dir, name), jpegs.back());
        labelled_images.back().training.push_back(name);
        ground_truths[name].push_back(label);
      }
    }
    cache = std::make_unique<retrain::BottleneckCache>(
        labelled_images, retrain::CacheLayout{image_dir, dir / "bottleneck", kArchitecture},
        [](const std::string&) -> std::vector<float> {
          throw std::runtime_error("distorted batches bypass the cache");
        },
        quiet);
    sampler = std::make_unique<retrain::BatchSampler>(
        *cache, ground_truths, kBottleneckSize, random,
        [this](const std::string& jpeg) { return session->distorted_bottleneck_of_jpeg(jpeg); });
    // The first runs prepare the graph: not timed.
    session->train_step(sampler->draw_distorted_batch(retrain::BatchSize{false, 2}, Category::training).examples);
  }
};

DistortedSetup& distorted() {
  static DistortedSetup instance;
  return instance;
}

// A training step as the loop takes it with distortions: 100 draws, each image read from
// its file and run through the distortion graph and the base network, then the step.
void BM_DistortedTrainStep(benchmark::State& state) {
  DistortedSetup& s = distorted();
  for (auto _ : state) {
    const retrain::DrawnBatch batch =
        s.sampler->draw_distorted_batch(retrain::BatchSize{false, kBatchSize}, Category::training);
    benchmark::DoNotOptimize(s.session->train_step(batch.examples));
  }
}

// The same network work, bare: 100 session runs of the distortion graph on JPEG bytes in
// memory, each result fed to the base network for its bottleneck.
void BM_BareDistortedBottlenecks(benchmark::State& state) {
  DistortedSetup& s = distorted();
  auto& raw = tf::RetrainSessionAccess::state(*s.session);
  // One run straight on the session, in this thread, as a bare caller makes it.
  const auto bare_run = [&](TF_Output input, const tf::Tensor& value, TF_Output fetch) {
    const tf::LibraryStatus status;
    TF_Tensor* fed = value.get();
    TF_Tensor* fetched = nullptr;
    TF_SessionRun(raw.session->get(), nullptr, &input, &fed, 1, &fetch, &fetched, 1, nullptr, 0, nullptr, status.get());
    tf::Tensor result(fetched);
    if (!status.ok()) state.SkipWithError(status.message().c_str());
    return result;
  };
  for (auto _ : state) {
    for (int i = 0; i < kBatchSize; ++i) {
      const tf::Tensor jpeg = tf::Tensor::of_string(s.jpegs[static_cast<size_t>(i) % s.jpegs.size()]);
      const tf::Tensor image = bare_run(raw.distortion_input, jpeg, raw.distortion_fetches[0]);
      if (!image) break;
      const tf::Tensor bottleneck = bare_run(raw.resized_input, image, raw.bottleneck);
      if (!bottleneck) break;
      benchmark::DoNotOptimize(bottleneck.data());
    }
  }
}

// Run with repetitions, interleaved (see bench/run.sh), so that drift in the machine's
// speed falls on every benchmark alike. Other work on the machine only ever adds time, so
// the least of the repetitions is the steadiest figure; it is reported beside the median.
double least(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", least);
}

BENCHMARK(BM_CacheBottleneck)->Apply([](benchmark::internal::Benchmark* b) { timed(b)->MinTime(2.0); });
BENCHMARK(BM_BareBottleneck)->Apply([](benchmark::internal::Benchmark* b) { timed(b)->MinTime(2.0); });
BENCHMARK(BM_CacheAroundFixedBottleneck)->Apply([](benchmark::internal::Benchmark* b) {
  timed(b)->Unit(benchmark::kMicrosecond);
});
BENCHMARK(BM_FrozenGraph)->Apply([](benchmark::internal::Benchmark* b) { timed(b)->MinTime(2.0); });
BENCHMARK(BM_TrainStepFromCache)->Apply([](benchmark::internal::Benchmark* b) { timed(b); });
BENCHMARK(BM_DrawFromCache)->Apply([](benchmark::internal::Benchmark* b) { timed(b)->MinTime(1.0); });
BENCHMARK(BM_TrainStepFromFiles)->Apply([](benchmark::internal::Benchmark* b) { timed(b); });
BENCHMARK(BM_ReadFilesThenTrain)->Apply([](benchmark::internal::Benchmark* b) { timed(b); });
BENCHMARK(BM_ReadFiles)->Apply([](benchmark::internal::Benchmark* b) { timed(b); });
BENCHMARK(BM_BareTrainStep)->Apply([](benchmark::internal::Benchmark* b) { timed(b); });
BENCHMARK(BM_QuantizedTrainStepFromCache)->Apply([](benchmark::internal::Benchmark* b) { timed(b); });
BENCHMARK(BM_QuantizedBareTrainStep)->Apply([](benchmark::internal::Benchmark* b) { timed(b); });
BENCHMARK(BM_DistortedTrainStep)->Apply([](benchmark::internal::Benchmark* b) { timed(b)->Iterations(1); });
BENCHMARK(BM_BareDistortedBottlenecks)->Apply([](benchmark::internal::Benchmark* b) { timed(b)->Iterations(1); });

}  // namespace
}  // namespace mlworker

BENCHMARK_MAIN();
