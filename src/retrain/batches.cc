#include "retrain/batches.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "common/failure.h"
#include "platform/paths.h"

namespace mlworker::retrain {

namespace {

// The indices of the labels that list the image, each checked against the label count.
const std::vector<int>& labels_of_name(const GroundTruths& ground_truths, std::size_t class_count,
                                       const std::string& name) {
  const auto found = ground_truths.find(name);
  if (found == ground_truths.end()) {
    throw WorkerError(fmt::format("The image {} has no ground truth: no label lists it", name));
  }
  for (const int index : found->second) {
    if (index < 0 || static_cast<std::size_t>(index) >= class_count) {
      throw WorkerError(fmt::format("The image {} is listed under label {} of only {}", name, index, class_count));
    }
  }
  return found->second;
}

}  // namespace

std::vector<float> ground_truth_row(const GroundTruths& ground_truths, std::size_t class_count,
                                    const std::string& image_path) {
  std::vector<float> truth(class_count, 0.0f);
  const std::string name = platform::utf8_of(platform::path_of(image_path).filename());
  for (const int index : labels_of_name(ground_truths, class_count, name))
    truth[static_cast<std::size_t>(index)] = 1.0f;
  return truth;
}

BatchSampler::BatchSampler(BottleneckCache& cache, const GroundTruths& ground_truths, std::size_t bottleneck_size,
                           std::mt19937_64& random, BottleneckFunction distorted, std::size_t chunk_values)
    : cache_(cache),
      ground_truths_(ground_truths),
      bottleneck_size_(bottleneck_size),
      random_(random),
      distorted_(std::move(distorted)),
      chunk_values_(chunk_values) {}

const BatchSampler::ImageRow& BatchSampler::image_row(const std::string& image_name) {
  if (const auto found = image_rows_.find(image_name); found != image_rows_.end()) return found->second;
  ImageRow row{cache_.image_path(image_name), nullptr};
  row.labels = &labels_of_name(ground_truths_, cache_.labelled_images().size(), image_name);
  return image_rows_.emplace(image_name, std::move(row)).first->second;
}

void BatchSampler::add_row(DrawnBatch& batch, const std::string& image_name, const std::vector<float>& bottleneck) {
  if (bottleneck.size() != bottleneck_size_) {
    throw WorkerError(fmt::format("The bottleneck of {} holds {} values, not {}", cache_.image_path(image_name),
                                  bottleneck.size(), bottleneck_size_));
  }
  const ImageRow& row = image_row(image_name);
  // Resized, then copied: a copy into the aligned vector would go value by value.
  tf::FeedValues& values = batch.examples.bottlenecks;
  const std::size_t start_of_row = values.size();
  values.resize(start_of_row + bottleneck.size());
  std::copy(bottleneck.begin(), bottleneck.end(), values.begin() + static_cast<std::ptrdiff_t>(start_of_row));
  tf::FeedValues& truths = batch.examples.ground_truths;
  const std::size_t start = truths.size();
  truths.resize(start + cache_.labelled_images().size(), 0.0f);
  for (const int index : *row.labels) truths[start + static_cast<std::size_t>(index)] = 1.0f;
  batch.image_paths.push_back(row.image_path);
  ++batch.examples.rows;
}

std::pair<const LabelImages*, std::int64_t> BatchSampler::draw_example() {
  const LabelledImages& labelled_images = cache_.labelled_images();
  if (labelled_images.empty()) throw WorkerError("There are no labels to draw examples from");
  std::uniform_int_distribution<std::size_t> label_index(0, labelled_images.size() - 1);
  std::uniform_int_distribution<std::int64_t> image_index(0, kMaxImagesPerLabel);
  const LabelImages* label = &labelled_images[label_index(random_)];
  return {label, image_index(random_)};
}

DrawnBatch BatchSampler::next_kept_entries(Category category, EntryCursor& cursor) {
  const LabelledImages& labelled_images = cache_.labelled_images();
  const std::size_t rows = rows_per_chunk();
  DrawnBatch batch;
  while (batch.examples.rows < rows && cursor.label < labelled_images.size()) {
    const std::vector<std::string>& names = labelled_images[cursor.label].in(category);
    if (cursor.position >= static_cast<std::int64_t>(names.size())) {
      ++cursor.label;
      cursor.position = 0;
      continue;
    }
    const std::string& name = names[static_cast<std::size_t>(cursor.position++)];
    // A file of another length is left out, as one that does not read as numbers is.
    const std::optional<std::vector<float>> values = cache_.kept_bottleneck(name);
    if (values && values->size() == bottleneck_size_) add_row(batch, name, *values);
  }
  return batch;
}

std::size_t BatchSampler::rows_per_chunk() const {
  return std::max<std::size_t>(1, chunk_values_ / (bottleneck_size_ + cache_.labelled_images().size()));
}

DrawnBatch BatchSampler::draw_cached_batch(const BatchSize& how_many, Category category) {
  return ChunkedBatch(*this, how_many, category, std::numeric_limits<std::size_t>::max()).take();
}

ChunkedBatch BatchSampler::draw_cached_batch_in_chunks(const BatchSize& how_many, Category category) {
  return ChunkedBatch(*this, how_many, category, rows_per_chunk());
}

DrawnBatch BatchSampler::draw_distorted_batch(const BatchSize& how_many, Category category) {
  if (!distorted_) throw WorkerError("This run draws no distorted batches: it was set up without distortions");
  DrawnBatch batch;
  if (how_many.every || how_many.count <= 0) return batch;
  const auto rows = static_cast<std::size_t>(how_many.count);
  batch.examples.bottlenecks.reserve(rows * bottleneck_size_);
  batch.examples.ground_truths.reserve(rows * cache_.labelled_images().size());
  batch.image_paths.reserve(rows);
  for (std::int64_t drawn = 0; drawn < how_many.count; ++drawn) {
    const auto [label, index] = draw_example();
    add_distorted_example(batch, *label, index, category);
  }
  return batch;
}

void BatchSampler::add_example(DrawnBatch& batch, const LabelImages& label, std::int64_t index, Category category) {
  const std::string& name = cache_.image_name(label, index, category);
  add_row(batch, name, cache_.bottleneck(name));
}

void BatchSampler::add_distorted_example(DrawnBatch& batch, const LabelImages& label, std::int64_t index,
                                         Category category) {
  const std::string& name = cache_.image_name(label, index, category);
  const std::vector<float> bottleneck = distorted_(read_image_file(cache_.image_path(name), cache_.console()));
  add_row(batch, name, bottleneck);
}

ChunkedBatch::ChunkedBatch(BatchSampler& sampler, const BatchSize& how_many, Category category,
                           std::size_t rows_per_chunk)
    : sampler_(sampler),
      how_many_(how_many),
      category_(category),
      rows_per_chunk_(std::max<std::size_t>(1, rows_per_chunk)),
      start_(sampler.random_) {
  skip_spent_labels();
  draw_chunk();
}

bool ChunkedBatch::last() const {
  if (how_many_.every) return label_ == sampler_.cache_.labelled_images().size();
  return drawn_count_ >= how_many_.count;
}

void ChunkedBatch::next() {
  if (last()) throw WorkerError("A batch drawn in chunks has no chunk after its last");
  draw_chunk();
}

void ChunkedBatch::rewind() {
  sampler_.random_ = start_;
  label_ = 0;
  position_ = 0;
  drawn_count_ = 0;
  skip_spent_labels();
  draw_chunk();
}

void ChunkedBatch::skip_spent_labels() {
  const LabelledImages& labelled_images = sampler_.cache_.labelled_images();
  while (label_ < labelled_images.size() &&
         position_ >= static_cast<std::int64_t>(labelled_images[label_].in(category_).size())) {
    ++label_;
    position_ = 0;
  }
}

void ChunkedBatch::draw_chunk() {
  drawn_ = DrawnBatch{};
  const LabelledImages& labelled_images = sampler_.cache_.labelled_images();
  if (how_many_.every) {
    while (drawn_.examples.rows < rows_per_chunk_ && label_ < labelled_images.size()) {
      sampler_.add_example(drawn_, labelled_images[label_], position_++, category_);
      skip_spent_labels();
    }
    return;
  }
  const auto left = static_cast<std::uint64_t>(std::max<std::int64_t>(0, how_many_.count - drawn_count_));
  const std::size_t rows = static_cast<std::size_t>(std::min<std::uint64_t>(left, rows_per_chunk_));
  if (rows == 0) return;
  drawn_.examples.bottlenecks.reserve(rows * sampler_.bottleneck_size_);
  drawn_.examples.ground_truths.reserve(rows * labelled_images.size());
  drawn_.image_paths.reserve(rows);
  for (std::size_t row = 0; row < rows; ++row) {
    const auto [label, index] = sampler_.draw_example();
    ++drawn_count_;
    sampler_.add_example(drawn_, *label, index, category_);
  }
}

}  // namespace mlworker::retrain
