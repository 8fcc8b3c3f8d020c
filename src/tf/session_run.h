// The one way the worker runs a session: with a time limit on every run.
//
// A graph can wait for ever - on an operation that blocks until another run acts, or in
// a loop that never ends - and a job that waits for ever never reports. The limit is far
// above any real run (a full-size Inception forward pass takes under 0.1 s on an
// ordinary CPU; a training step on a large batch well under a minute), so it ends only
// runs that would never end. The library is asked to enforce it
// (RunOptions.timeout_in_ms): it cancels the run's operations where it can, so that the
// session stays usable after a run that was cut short. It cannot end every run: a loop
// goes on, and so does a kernel that never returns. So each run stands on a thread of
// the process's TaskRunner (common/task_runner.h) while the calling thread waits, at
// most until the limit; a run still going then is left running, and the caller fails
// as for any run that reached the limit. Such a run holds its session for ever:
// deleting or closing a session waits for its runs, so a session with a run left
// running is never deleted (Session::keep_for_ever()), and the process must end with
// _exit (process_task_runner().left_running() says so).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tf/library_session.h"
#include "tf/library_status.h"
#include "tf/library_tensor.h"
#include "tf/session_config.h"

namespace mlworker::tf {

inline constexpr std::chrono::milliseconds kRunTimeLimit = std::chrono::minutes(10);

// The limit of every run a job makes: kRunTimeLimit, unless the environment variable
// MLWORKER_TEST_ONLY_RUN_TIME_LIMIT_MS, read once, holds a shorter positive number of
// milliseconds. It is for tests of the worker as a host starts it, which cannot wait 10
// minutes; unset, or holding anything else, it changes nothing.
std::chrono::milliseconds run_time_limit();

// The configuration of a session over a graph that holds a whole network. Each kind of
// run (feeds and fetches) is pruned to what it needs before the library optimises it: a
// training step fed the bottleneck never carries the base network's weights through the
// optimisation passes, which otherwise copy them pass after pass (about a second for
// each kind of run on Inception v3).
SessionConfig network_session_config();

// The scheduling for runs of a few small operations: the calling thread, unless the
// environment variable MLWORKER_INTER_OP_POOL is 1.
RunScheduling small_run_scheduling();

// One value fed to a run of the library's C interface.
struct Feed {
  TF_Output tensor;
  Tensor value;
};

// TF_SessionRun on a thread of the process's TaskRunner, within `limit`, which its
// RunOptions carry with the scheduling. A run that reaches it, whether the library ends
// it or it is left running, is a WorkerError naming `what`:
//   "The run of <what> took longer than the limit of 600 s"
// Every other outcome is returned as the library's status, for the caller to word. The
// run takes `feeds`, so that one left running outlives the caller's; `outputs`
// receives one tensor per fetch. A feed that borrows memory (Tensor::borrowing_floats)
// does not own it: only runs that reach nothing but what the worker builds itself (the
// final layer's) take one. A run left running keeps its session for ever
// (Session::keep_for_ever()).
LibraryStatus run_within_limit(Session& session, std::vector<Feed> feeds, const std::vector<TF_Output>& fetches,
                               const std::vector<TF_Operation*>& targets, std::vector<Tensor>* outputs,
                               std::chrono::milliseconds limit, const std::string& what,
                               RunScheduling scheduling = RunScheduling::inter_op_pool);

}  // namespace mlworker::tf
