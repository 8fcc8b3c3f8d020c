// How large a retrain run may be, checked at its start, before the base network or any
// image is downloaded, against the ceilings of input_limits.h:
//
//   labels          members of the request's `sets` (kMaxLabels)
//   images          the identifier lists of all sets together, an image listed under
//                   two labels counting twice (kMaxImages)
//   training batch  rows x (B + C) values (kMaxTrainingBatchValues): a training batch is
//                   held whole, as one step trains on it; its rows are train_batch_size,
//                   or for every entry (a negative size) every image listing, which
//                   bounds the training entries the split will give
//
// A run past one is a WorkerError naming what is too many and the ceiling. Validation
// and the final test need no ceiling: they are drawn and evaluated in chunks. The
// README ("Memory of a run") gives what a run holds in memory.
#pragma once

#include <cstdint>

#include "common/input_limits.h"
#include "common/json_text.h"

namespace mlworker::retrain {

class TrainingSettings;

struct RunSize {
  std::uint64_t labels = 0;
  std::uint64_t images = 0;
  std::uint64_t training_rows = 0;
};

// What the request's `sets` (RetrainRequest::sets_if_object) and the settings ask for.
// What the later steps refuse counts nothing here, so that they fail as they would
// without this check: a `sets` that is missing or not an object (nullptr), a member
// that is not a list, a train_batch_size that is not a number; so does a negative
// train_batch_size with distortions, which draws no examples.
RunSize run_size_of(const Json* sets, const TrainingSettings& settings);

struct RunLimits {
  std::uint64_t labels = kMaxLabels;
  std::uint64_t images = kMaxImages;
  std::uint64_t training_batch_values = kMaxTrainingBatchValues;
};

// `bottleneck_size` is B, the base network's.
void check_run_size(const RunSize& size, std::uint64_t bottleneck_size, const RunLimits& limits = {});

}  // namespace mlworker::retrain
