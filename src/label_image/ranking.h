// Ranking of a classifier's confidences for one image.
#pragma once

#include <cstddef>
#include <vector>

namespace mlworker::label_image {

// Label indexes best first. With `top` > 0 only the best `top` are kept (all of them
// when there are fewer); equal confidences keep the lower index first.
std::vector<size_t> ranked_label_indexes(const std::vector<float>& confidences, long long top);

}  // namespace mlworker::label_image
