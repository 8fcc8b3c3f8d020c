#include "tf/session_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/failure.h"
#include "tensorflow/core/protobuf/config.pb.h"

namespace mlworker::tf {

tensorflow::SessionOptions network_session_options() {
  tensorflow::SessionOptions options;
  options.config.mutable_graph_options()->set_place_pruned_graph(true);
  return options;
}

absl::Status run_within_limit(tensorflow::Session& session, const Feeds& feeds, const std::vector<std::string>& fetches,
                              const std::vector<std::string>& targets, std::vector<tensorflow::Tensor>* outputs,
                              std::chrono::milliseconds limit, const std::string& what) {
  tensorflow::RunOptions options;
  // Zero or less would mean no limit at all to the library.
  options.set_timeout_in_ms(std::max<std::int64_t>(limit.count(), 1));
  tensorflow::RunMetadata metadata;
  absl::Status status = session.Run(options, feeds, fetches, targets, outputs, &metadata);
  if (absl::IsDeadlineExceeded(status)) {
    const double seconds = std::chrono::duration<double>(limit).count();
    throw WorkerError(fmt::format("The run of {} took longer than the limit of {:g} s", what, seconds));
  }
  return status;
}

}  // namespace mlworker::tf
