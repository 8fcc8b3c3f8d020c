// The one way the worker runs a session: with a time limit on every run.
//
// A graph can wait for ever - on an operation that blocks until another run acts, or in
// a loop that never ends - and a job that waits for ever never reports. The limit is far
// above any real run (a full-size Inception forward pass takes under 0.1 s on an
// ordinary CPU; a training step on a large batch well under a minute), so it ends only
// runs that would never end. The library enforces it (RunOptions.timeout_in_ms): it
// cancels the run's operations, so that the session stays usable after a run that was
// cut short.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/public/session.h"
#include "tensorflow/core/public/session_options.h"

namespace mlworker::tf {

inline constexpr std::chrono::milliseconds kRunTimeLimit = std::chrono::minutes(10);

using Feeds = std::vector<std::pair<std::string, tensorflow::Tensor>>;

// The options of a session over a graph that holds a whole network. Each kind of run
// (feeds and fetches) is pruned to what it needs before the library optimises it: a
// training step fed the bottleneck never carries the base network's weights through the
// optimisation passes, which otherwise copy them pass after pass (about a second for
// each kind of run on Inception v3).
tensorflow::SessionOptions network_session_options();

// Where a run's operations are started. A run of a few small operations, such as the
// final layer's, loses more to handing each operation to the inter-op thread pool and
// waiting for it than it gains: it runs best in the calling thread. Either way each
// kernel splits its work across the intra-op threads alike, so the values are the same.
enum class RunScheduling { inter_op_pool, calling_thread };

// The scheduling for runs of a few small operations: the calling thread, unless the
// environment variable MLWORKER_INTER_OP_POOL is 1.
RunScheduling small_run_scheduling();

// Session::Run, within `limit`. A run that reaches it is a WorkerError naming `what`:
//   "The run of <what> took longer than the limit of 600 s"
// Every other outcome is returned as the library's status, for the caller to word.
absl::Status run_within_limit(tensorflow::Session& session, const Feeds& feeds, const std::vector<std::string>& fetches,
                              const std::vector<std::string>& targets, std::vector<tensorflow::Tensor>* outputs,
                              std::chrono::milliseconds limit, const std::string& what,
                              RunScheduling scheduling = RunScheduling::inter_op_pool);

}  // namespace mlworker::tf
