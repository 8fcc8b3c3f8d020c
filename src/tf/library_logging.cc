#include "tf/library_logging.h"

#include "absl/base/log_severity.h"
#include "absl/log/globals.h"

namespace mlworker::tf {

void quiet_library_logging() {
  absl::SetMinLogLevel(absl::LogSeverityAtLeast::kWarning);
  absl::SetStderrThreshold(absl::LogSeverityAtLeast::kWarning);
}

}  // namespace mlworker::tf
