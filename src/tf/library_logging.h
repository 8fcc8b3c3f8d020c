// TensorFlow's own informational lines (CPU features, optimiser passes) are not part of
// the job's log; its warnings and errors still reach standard error.
#pragma once

namespace mlworker::tf {

void quiet_library_logging();

}  // namespace mlworker::tf
