#include "tf/session_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "common/failure.h"
#include "common/task_runner.h"
#include "tensorflow/core/protobuf/config.pb.h"
#include "tf/library_buffer.h"

namespace mlworker::tf {
namespace {

constexpr char kTestOnlyLimitVariable[] = "MLWORKER_TEST_ONLY_RUN_TIME_LIMIT_MS";

// The sessions with a run left running. They are never deleted, so an address here
// never comes back for another session.
class HeldSessions {
 public:
  void hold(const tensorflow::Session* session) {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(session);
  }
  bool holds(const tensorflow::Session* session) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return held_.count(session) > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<const tensorflow::Session*> held_;
};

HeldSessions& held_sessions() {
  static HeldSessions* const sessions = new HeldSessions;
  return *sessions;
}

// What one run takes and gives, shared with the thread it stands on.
struct PendingRun {
  tensorflow::Session* session = nullptr;
  tensorflow::RunOptions options;
  Feeds feeds;
  std::vector<std::string> fetches;
  std::vector<std::string> targets;
  std::vector<tensorflow::Tensor> outputs;
  bool wants_outputs = false;
  absl::Status status;

  void run() {
    tensorflow::RunMetadata metadata;
    status = session->Run(options, feeds, fetches, targets, wants_outputs ? &outputs : nullptr, &metadata);
  }
};

// The same for a run through the library's C interface.
struct PendingLibraryRun {
  TF_Session* session = nullptr;
  std::string options;
  std::vector<Feed> feeds;
  std::vector<TF_Output> fetches;
  std::vector<TF_Operation*> targets;
  std::vector<TF_Tensor*> outputs;
  LibraryStatus status;

  void run() {
    const LibraryBuffer run_options(options);
    std::vector<TF_Output> inputs;
    std::vector<TF_Tensor*> values;
    for (const Feed& feed : feeds) {
      inputs.push_back(feed.tensor);
      values.push_back(feed.value.get());
    }
    outputs.assign(fetches.size(), nullptr);
    TF_SessionRun(session, run_options.get(), inputs.data(), values.data(), static_cast<int>(inputs.size()),
                  fetches.data(), outputs.data(), static_cast<int>(fetches.size()), targets.data(),
                  static_cast<int>(targets.size()), nullptr, status.get());
  }
};

[[noreturn]] void throw_past_limit(std::chrono::milliseconds limit, const std::string& what) {
  const double seconds = std::chrono::duration<double>(limit).count();
  throw WorkerError(fmt::format("The run of {} took longer than the limit of {:g} s", what, seconds));
}

}  // namespace

std::chrono::milliseconds run_time_limit() {
  static const std::chrono::milliseconds limit = [] {
    const char* text = std::getenv(kTestOnlyLimitVariable);
    if (text == nullptr) return kRunTimeLimit;
    const std::string_view digits(text);
    std::int64_t milliseconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), milliseconds);
    const bool shorter = error == std::errc() && end == digits.data() + digits.size() && milliseconds > 0 &&
                         milliseconds < kRunTimeLimit.count();
    return shorter ? std::chrono::milliseconds(milliseconds) : kRunTimeLimit;
  }();
  return limit;
}

void SessionRelease::operator()(tensorflow::Session* session) const {
  if (!held_sessions().holds(session)) delete session;
}

OwnedSession new_session(const tensorflow::SessionOptions& options, const std::string& what) {
  OwnedSession session(tensorflow::NewSession(options));
  if (!session) throw WorkerError("Cannot make a session for " + what);
  return session;
}

tensorflow::SessionOptions network_session_options() {
  tensorflow::SessionOptions options;
  options.config.mutable_graph_options()->set_place_pruned_graph(true);
  return options;
}

SessionConfig network_session_config() {
  SessionConfig config;
  config.prune_each_run = true;
  return config;
}

RunScheduling small_run_scheduling() {
  const char* pool = std::getenv("MLWORKER_INTER_OP_POOL");
  return pool != nullptr && std::string_view(pool) == "1" ? RunScheduling::inter_op_pool
                                                          : RunScheduling::calling_thread;
}

absl::Status run_within_limit(tensorflow::Session& session, const Feeds& feeds, const std::vector<std::string>& fetches,
                              const std::vector<std::string>& targets, std::vector<tensorflow::Tensor>* outputs,
                              std::chrono::milliseconds limit, const std::string& what, RunScheduling scheduling) {
  const auto deadline = TaskRunner::Clock::now() + limit;
  auto pending = std::make_shared<PendingRun>();
  pending->session = &session;
  // Zero or less would mean no limit at all to the library.
  pending->options.set_timeout_in_ms(std::max<std::int64_t>(limit.count(), 1));
  // A negative pool is the library's way of saying the calling thread: here, the
  // runner's thread the run stands on.
  if (scheduling == RunScheduling::calling_thread) pending->options.set_inter_op_thread_pool(-1);
  pending->feeds = feeds;
  pending->fetches = fetches;
  pending->targets = targets;
  pending->wants_outputs = outputs != nullptr;

  if (!process_task_runner().run([pending] { pending->run(); }, deadline)) {
    held_sessions().hold(&session);
    throw_past_limit(limit, what);
  }
  if (absl::IsDeadlineExceeded(pending->status)) throw_past_limit(limit, what);
  if (outputs != nullptr) *outputs = std::move(pending->outputs);
  return pending->status;
}

LibraryStatus run_within_limit(Session& session, std::vector<Feed> feeds, const std::vector<TF_Output>& fetches,
                               const std::vector<TF_Operation*>& targets, std::vector<Tensor>* outputs,
                               std::chrono::milliseconds limit, const std::string& what, RunScheduling scheduling) {
  const auto deadline = TaskRunner::Clock::now() + limit;
  auto pending = std::make_shared<PendingLibraryRun>();
  pending->session = session.get();
  pending->options = run_options_bytes(limit, scheduling);
  pending->feeds = std::move(feeds);
  pending->fetches = fetches;
  pending->targets = targets;

  if (!process_task_runner().run([pending] { pending->run(); }, deadline)) {
    session.keep_for_ever();
    throw_past_limit(limit, what);
  }
  std::vector<Tensor> fetched;
  for (TF_Tensor* output : pending->outputs) fetched.emplace_back(output);
  if (pending->status.code() == TF_DEADLINE_EXCEEDED) throw_past_limit(limit, what);
  if (outputs != nullptr) *outputs = std::move(fetched);
  return std::move(pending->status);
}

}  // namespace mlworker::tf
