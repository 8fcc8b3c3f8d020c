// How large a retrain run may be, checked at its start, before the base network or any
// image is downloaded: the labels (members of the request's `sets`) and the images (the
// identifier lists of all sets together, an image listed under two labels counting
// twice), against kMaxLabels and kMaxImages of input_limits.h. A run past either is a
// WorkerError naming what is too many and the ceiling. The README ("Memory of a run")
// gives what a run holds in memory at the ceilings.
#pragma once

#include <cstdint>

#include "common/input_limits.h"
#include "common/json_text.h"

namespace mlworker::retrain {

struct RunSize {
  std::uint64_t labels = 0;
  std::uint64_t images = 0;
};

// What the request's `sets` holds. A `sets` that is missing or not an object, and a
// member that is not a list, count nothing here: the image download refuses them, as
// it would without this check.
RunSize run_size_of(const Json& request);

void check_run_size(const RunSize& size, std::uint64_t max_labels = kMaxLabels, std::uint64_t max_images = kMaxImages);

}  // namespace mlworker::retrain
