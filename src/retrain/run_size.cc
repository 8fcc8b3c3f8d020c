#include "retrain/run_size.h"

#include <fmt/format.h>

#include "common/failure.h"

namespace mlworker::retrain {

RunSize run_size_of(const Json& request) {
  RunSize size;
  const auto sets = request.find("sets");
  if (sets == request.end() || !sets->is_object()) return size;
  for (const auto& [label, ids] : sets->items()) {
    ++size.labels;
    if (ids.is_array()) size.images += ids.size();
  }
  return size;
}

void check_run_size(const RunSize& size, std::uint64_t max_labels, std::uint64_t max_images) {
  if (size.labels > max_labels) {
    throw WorkerError(fmt::format("The request's sets name {} labels, more than the {} a retrain run trains",
                                  size.labels, max_labels));
  }
  if (size.images > max_images) {
    throw WorkerError(fmt::format("The request's sets list {} images, more than the {} a retrain run takes (an "
                                  "image listed under several labels counts under each)",
                                  size.images, max_images));
  }
}

}  // namespace mlworker::retrain
