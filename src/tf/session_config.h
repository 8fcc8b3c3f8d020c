// How a session of the library is configured and how each of its runs is asked to run,
// as the bytes of the library's ConfigProto and RunOptions that its C interface takes
// (TF_SetConfig, TF_SessionRun). Written with our own messages (tf/proto/config.proto),
// so that the code that opens sessions needs no protobuf of its own.
#pragma once

#include <chrono>
#include <string>

#include "tf/messages_export.h"

namespace mlworker::tf {

struct SessionConfig {
  // Each kind of run (feeds and fetches) is pruned to what it needs before the library
  // optimises it (GraphOptions.place_pruned_graph).
  bool prune_each_run = false;
  // The graph runs as built: no Grappler pass rewrites it (RewriterConfig's
  // disable_meta_optimizer).
  bool run_as_built = false;
  // Threads of the session's pools; 0 leaves the choice to the library.
  int intra_op_threads = 0;
  int inter_op_threads = 0;
};

// Where a run's operations are started. A run of a few small operations, such as the
// final layer's, loses more to handing each operation to the inter-op thread pool and
// waiting for it than it gains: it runs best in the calling thread. Either way each
// kernel splits its work across the intra-op threads alike, so the values are the same.
enum class RunScheduling { inter_op_pool, calling_thread };

// The serialised ConfigProto of `config`.
MLWORKER_MESSAGES_EXPORT std::string config_bytes(const SessionConfig& config);

// The serialised RunOptions of a run that the library ends after `limit` (at least 1 ms:
// zero would mean no limit to it) and starts as `scheduling` says.
MLWORKER_MESSAGES_EXPORT std::string run_options_bytes(std::chrono::milliseconds limit, RunScheduling scheduling);

}  // namespace mlworker::tf
