#include "tf/session_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/failure.h"
#include "tensorflow/core/protobuf/config.pb.h"

namespace mlworker::tf {

tensorflow::SessionOptions network_session_options() {
  tensorflow::SessionOptions options;
  options.config.mutable_graph_options()->set_place_pruned_graph(true);
  return options;
}

RunScheduling small_run_scheduling() {
  const char* pool = std::getenv("MLWORKER_INTER_OP_POOL");
  return pool != nullptr && std::string_view(pool) == "1" ? RunScheduling::inter_op_pool
                                                          : RunScheduling::calling_thread;
}

absl::Status run_within_limit(tensorflow::Session& session, const Feeds& feeds, const std::vector<std::string>& fetches,
                              const std::vector<std::string>& targets, std::vector<tensorflow::Tensor>* outputs,
                              std::chrono::milliseconds limit, const std::string& what, RunScheduling scheduling) {
  tensorflow::RunOptions options;
  // Zero or less would mean no limit at all to the library.
  options.set_timeout_in_ms(std::max<std::int64_t>(limit.count(), 1));
  // A negative pool is the library's way of saying the calling thread.
  if (scheduling == RunScheduling::calling_thread) options.set_inter_op_thread_pool(-1);
  tensorflow::RunMetadata metadata;
  absl::Status status = session.Run(options, feeds, fetches, targets, outputs, &metadata);
  if (absl::IsDeadlineExceeded(status)) {
    const double seconds = std::chrono::duration<double>(limit).count();
    throw WorkerError(fmt::format("The run of {} took longer than the limit of {:g} s", what, seconds));
  }
  return status;
}

}  // namespace mlworker::tf
