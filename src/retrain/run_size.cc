#include "retrain/run_size.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "common/failure.h"
#include "retrain/flags.h"

namespace mlworker::retrain {
namespace {

std::uint64_t training_rows(std::optional<double> asked, bool distort, std::uint64_t images) {
  if (!asked) return 0;
  const double rows = *asked;
  if (rows < 0) return distort ? 0 : images;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return rows >= static_cast<double>(most) ? most : static_cast<std::uint64_t>(std::ceil(rows));
}

}  // namespace

RunSize run_size_of(const Json* sets, const TrainingSettings& settings) {
  RunSize size;
  if (sets != nullptr) {
    for (const auto& [label, ids] : sets->items()) {
      ++size.labels;
      if (ids.is_array()) size.images += ids.size();
    }
  }
  size.training_rows = training_rows(settings.train_batch_rows(), settings.distort_images(), size.images);
  return size;
}

void check_run_size(const RunSize& size, std::uint64_t bottleneck_size, const RunLimits& limits) {
  if (size.labels > limits.labels) {
    throw WorkerError(fmt::format("The request's sets name {} labels, more than the {} a retrain run trains",
                                  size.labels, limits.labels));
  }
  if (size.images > limits.images) {
    throw WorkerError(
        fmt::format("The request's sets list {} images, more than the {} a retrain run takes (an "
                    "image listed under several labels counts under each)",
                    size.images, limits.images));
  }
  const std::uint64_t row_values = bottleneck_size + size.labels;
  if (row_values > 0 && size.training_rows > limits.training_batch_values / row_values) {
    throw WorkerError(fmt::format(
        "train_batch_size asks for training batches of {} rows of {} values (a bottleneck of {} and {} labels), "
        "more than the {} values a training step holds",
        size.training_rows, row_values, bottleneck_size, size.labels, limits.training_batch_values));
  }
}

}  // namespace mlworker::retrain
