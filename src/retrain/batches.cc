#include "retrain/batches.h"

#include <fmt/format.h>

#include <filesystem>

#include "common/failure.h"

namespace mlworker::retrain {

std::vector<float> make_ground_truth(const GroundTruths& ground_truths, std::size_t class_count,
                                     const std::string& image_path) {
  const std::string name = std::filesystem::path(image_path).filename().string();
  const auto found = ground_truths.find(name);
  if (found == ground_truths.end()) {
    throw WorkerError(fmt::format("The image {} has no ground truth: no label lists it", name));
  }
  std::vector<float> truth(class_count, 0.0f);
  for (const int index : found->second) {
    if (index < 0 || static_cast<std::size_t>(index) >= class_count) {
      throw WorkerError(fmt::format("The image {} is listed under label {} of only {}", name, index, class_count));
    }
    truth[static_cast<std::size_t>(index)] = 1.0f;
  }
  return truth;
}

BatchSampler::BatchSampler(BottleneckCache& cache, const GroundTruths& ground_truths, std::size_t bottleneck_size,
                           std::mt19937_64& random, BottleneckFunction distorted)
    : cache_(cache),
      ground_truths_(ground_truths),
      bottleneck_size_(bottleneck_size),
      random_(random),
      distorted_(std::move(distorted)) {}

template <typename Value>
void BatchSampler::add_row(DrawnBatch& batch, std::string image_path, const std::vector<Value>& bottleneck) {
  if (bottleneck.size() != bottleneck_size_) {
    throw WorkerError(fmt::format("The bottleneck of {} holds {} values, not {}", image_path, bottleneck.size(),
                                  bottleneck_size_));
  }
  const std::vector<float> truth = make_ground_truth(ground_truths_, cache_.image_lists().size(), image_path);
  batch.examples.bottlenecks.insert(batch.examples.bottlenecks.end(), bottleneck.begin(), bottleneck.end());
  batch.examples.ground_truths.insert(batch.examples.ground_truths.end(), truth.begin(), truth.end());
  batch.image_paths.push_back(std::move(image_path));
  ++batch.examples.rows;
}

template <typename AddExample>
DrawnBatch BatchSampler::draw(std::int64_t how_many, AddExample add_example) {
  const ImageLists& image_lists = cache_.image_lists();
  DrawnBatch batch;
  if (how_many <= 0) return batch;
  if (image_lists.empty()) throw WorkerError("There are no labels to draw examples from");
  std::uniform_int_distribution<std::size_t> label_index(0, image_lists.size() - 1);
  std::uniform_int_distribution<std::int64_t> image_index(0, MAX_NUM_IMAGES_PER_CLASS);
  const auto rows = static_cast<std::size_t>(how_many);
  batch.examples.bottlenecks.reserve(rows * bottleneck_size_);
  batch.examples.ground_truths.reserve(rows * image_lists.size());
  batch.image_paths.reserve(rows);
  for (std::int64_t drawn = 0; drawn < how_many; ++drawn) {
    const std::string& label_name = image_lists[label_index(random_)].label;
    add_example(batch, label_name, image_index(random_));
  }
  return batch;
}

DrawnBatch BatchSampler::get_random_cached_bottlenecks(const BatchSize& how_many, Category category) {
  if (how_many.every) {
    DrawnBatch batch;
    for (const LabelImages& label : cache_.image_lists()) {
      const auto count = static_cast<std::int64_t>(label.in(category).size());
      for (std::int64_t index = 0; index < count; ++index) add_example(batch, label.label, index, category);
    }
    return batch;
  }
  return draw(how_many.count, [&](DrawnBatch& batch, const std::string& label_name, std::int64_t index) {
    add_example(batch, label_name, index, category);
  });
}

DrawnBatch BatchSampler::get_random_distorted_bottlenecks(const BatchSize& how_many, Category category) {
  if (!distorted_) throw WorkerError("This run draws no distorted batches: it was set up without distortions");
  if (how_many.every) return DrawnBatch{};
  return draw(how_many.count, [&](DrawnBatch& batch, const std::string& label_name, std::int64_t index) {
    add_distorted_example(batch, label_name, index, category);
  });
}

void BatchSampler::add_example(DrawnBatch& batch, const std::string& label_name, std::int64_t index,
                               Category category) {
  std::string image_path = get_image_path(cache_.image_lists(), label_name, index, cache_.layout().image_dir,
                                          category, cache_.console());
  // The values were written from 32-bit floats, so narrowing them again loses nothing.
  add_row(batch, std::move(image_path), cache_.get_or_create_bottleneck(label_name, index, category));
}

void BatchSampler::add_distorted_example(DrawnBatch& batch, const std::string& label_name, std::int64_t index,
                                         Category category) {
  std::string image_path = get_image_path(cache_.image_lists(), label_name, index, cache_.layout().image_dir,
                                          category, cache_.console());
  const std::vector<float> bottleneck = distorted_(read_image_file(image_path, cache_.console()));
  add_row(batch, std::move(image_path), bottleneck);
}

}  // namespace mlworker::retrain
