#include "tf/session_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/failure.h"
#include "common/task_runner.h"
#include "tf/library_buffer.h"

namespace mlworker::tf {
namespace {

constexpr char kTestOnlyLimitVariable[] = "MLWORKER_TEST_ONLY_RUN_TIME_LIMIT_MS";

// What one run takes and gives, shared with the thread it stands on.
struct PendingRun {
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

LibraryStatus run_within_limit(Session& session, std::vector<Feed> feeds, const std::vector<TF_Output>& fetches,
                               const std::vector<TF_Operation*>& targets, std::vector<Tensor>* outputs,
                               std::chrono::milliseconds limit, const std::string& what, RunScheduling scheduling) {
  const auto deadline = TaskRunner::Clock::now() + limit;
  auto pending = std::make_shared<PendingRun>();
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
