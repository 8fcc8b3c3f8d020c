// Stand-ins for what the retrain steps work with, for unit tests:
//   CachedImages   images n.jpg on disk, split into labels and categories, with a
//                  bottleneck cache whose bottleneck of n.jpg is {n, -n}, and a sampler
//                  whose distorted bottleneck of n.jpg is {10 n, -10 n}, each image's
//                  bytes kept as they pass
//   FakeLayer      a LayerTraining that records its calls and answers with accuracies
//                  and predictions the test chose, also for batches in chunks
//   RecordingWriter  a SummaryWriter that keeps (summary, step) pairs
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "retrain/batches.h"
#include "retrain/bottleneck_cache.h"
#include "retrain/training_loop.h"
#include "support/captured_console.h"

namespace mlworker::testing {

class CachedImages {
 public:
  // The log at info level, as the training routine sets it.
  explicit CachedImages(std::string dir) : dir_(std::move(dir)) { console.console().set_log_threshold(LogLevel::info); }

  void add(std::size_t label, retrain::Category category, int id) {
    const std::string name = std::to_string(id) + ".jpg";
    if (label >= labelled_images.size()) labelled_images.resize(label + 1);
    labelled_images[label].label = "label" + std::to_string(label);
    labelled_images[label].in(category).push_back(name);
    ground_truths[name].push_back(static_cast<int>(label));
    ensure_dir_exists(image_dir());
    write_working_file(image(id), std::to_string(id));
  }

  std::string image_dir() const { return path_join(dir_, "images"); }
  std::string image(int id) const { return path_join(image_dir(), std::to_string(id) + ".jpg"); }

  // Made on first use, after the images were added.
  retrain::BottleneckCache& cache() {
    if (!cache_) {
      cache_ = std::make_unique<retrain::BottleneckCache>(
          labelled_images, retrain::CacheLayout{image_dir(), path_join(dir_, "bottleneck"), "inception_v3"},
          [](const std::string& jpeg) {
            const float id = std::stof(jpeg);
            return std::vector<float>{id, -id};
          },
          console);
    }
    return *cache_;
  }
  retrain::BatchSampler& sampler() {
    if (!sampler_) {
      sampler_ = std::make_unique<retrain::BatchSampler>(
          cache(), ground_truths, 2, random,
          [this](const std::string& bytes) {
            distorted.push_back(bytes);
            if (distortion_failure) throw WorkerError(*distortion_failure);
            const float id = std::stof(bytes);
            return std::vector<float>{10 * id, -10 * id};
          },
          chunk_values);
    }
    return *sampler_;
  }

  std::size_t chunk_values = retrain::kMaxChunkValues;  // of the sampler's chunks, when set before it is made
  std::vector<std::string> distorted;                   // the bytes of every distorted draw
  std::optional<std::string> distortion_failure;        // what the distortion throws, when set
  retrain::LabelledImages labelled_images;
  retrain::GroundTruths ground_truths;
  CapturedConsole console;
  std::mt19937_64 random{7};

 private:
  std::string dir_;
  std::unique_ptr<retrain::BottleneckCache> cache_;
  std::unique_ptr<retrain::BatchSampler> sampler_;
};

class FakeLayer : public retrain::LayerTraining {
 public:
  std::string train_step(const tf::Batch& batch) override {
    calls.push_back(fmt::format("train_step {}", batch.rows));
    return fmt::format("train summary {}", ++trained_);
  }
  tf::Evaluation evaluate(const tf::Batch& batch, bool with_summary) override {
    calls.push_back(fmt::format("evaluate {}{}", batch.rows, with_summary ? " with summary" : ""));
    tf::Evaluation evaluation;
    evaluation.accuracy = accuracy;
    evaluation.cross_entropy = cross_entropy;
    evaluation.predictions = predict ? predict(batch) : std::vector<float>(batch.ground_truths.size(), 0.0f);
    evaluation.confidences = confide ? confide(batch) : evaluation.predictions;
    if (with_summary) evaluation.summary = fmt::format("validation summary {}", calls.size());
    return evaluation;
  }
  // Recorded as "evaluate <rows of each chunk, joined by +>", so a batch of one chunk
  // reads as evaluate() does; the accuracy is the one chosen.
  tf::BatchEvaluation evaluate_in_chunks(tf::BatchChunks& chunks, bool with_summary,
                                         const tf::ChunkPredictions& on_chunk) override {
    tf::BatchEvaluation evaluation;
    evaluation.accuracy = accuracy;
    std::string rows;
    for (;;) {
      const tf::Batch& chunk = chunks.chunk();
      rows += (rows.empty() ? "" : "+") + std::to_string(chunk.rows);
      evaluation.rows += static_cast<std::int64_t>(chunk.rows);
      const std::vector<float> predictions =
          predict ? predict(chunk) : std::vector<float>(chunk.ground_truths.size(), 0.0f);
      on_chunk(predictions, confide ? confide(chunk) : predictions);
      if (chunks.last()) break;
      chunks.next();
    }
    calls.push_back(fmt::format("evaluate {}{}", rows, with_summary ? " with summary" : ""));
    if (with_summary) evaluation.summary = fmt::format("validation summary {}", calls.size());
    return evaluation;
  }
  std::vector<float> output_as_it_stands(const tf::Batch& batch) override {
    calls.push_back(fmt::format("output {}", batch.rows));
    if (confide) return confide(batch);
    return predict ? predict(batch) : std::vector<float>(batch.ground_truths.size(), 0.0f);
  }
  std::string frozen_graph() override {
    calls.push_back("frozen_graph");
    return fmt::format("graph after {} steps", trained_);
  }

  float accuracy = 0.5f;
  float cross_entropy = 0.25f;
  std::function<std::vector<float>(const tf::Batch&)> predict;
  // The confidences the predictions were rounded from; the predictions themselves unless set.
  std::function<std::vector<float>(const tf::Batch&)> confide;
  std::vector<std::string> calls;

 private:
  int trained_ = 0;
};

class RecordingWriter : public retrain::SummaryWriter {
 public:
  void add_summary(const std::string& summary_bytes, std::int64_t step) override {
    summaries.emplace_back(summary_bytes, step);
  }
  std::vector<std::pair<std::string, std::int64_t>> summaries;
};

}  // namespace mlworker::testing
