// TensorFlow status -> WorkerError. Included only inside src/tf/.
#pragma once

#include <string>

#include "absl/status/status.h"
#include "common/failure.h"

namespace mlworker::tf {

inline void check_status(const absl::Status& status, const std::string& what, SourcePlace where = SourcePlace::here()) {
  if (!status.ok()) throw WorkerError(what + ": " + std::string(status.message()), where);
}

// The same with the library's text alone, for failures that must reach the host as
// the library words them.
inline void check_library_status(const absl::Status& status, SourcePlace where = SourcePlace::here()) {
  if (!status.ok()) throw WorkerError(std::string(status.message()), where);
}

}  // namespace mlworker::tf
