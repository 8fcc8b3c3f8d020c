#include "label_image/ranking.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace mlworker::label_image {

std::vector<size_t> ranked_label_indexes(const std::vector<float>& confidences, long long top) {
  std::vector<size_t> order(confidences.size());
  std::iota(order.begin(), order.end(), 0);
  // NaN ranks last, so that the order stays a strict weak ordering.
  const auto key = [&](size_t i) { return std::isnan(confidences[i]) ? -INFINITY : confidences[i]; };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) > key(b); });
  if (top > 0 && static_cast<size_t>(top) < order.size()) order.resize(static_cast<size_t>(top));
  return order;
}

}  // namespace mlworker::label_image
