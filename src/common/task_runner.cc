#include "common/task_runner.h"

#include <exception>
#include <utility>

namespace mlworker {
namespace {

// How long a caller looks for its task's end, and a thread that has just finished a task
// for the next, before they sleep. Waking a sleeping thread costs tens of microseconds,
// as much as a small run of a graph; jobs hand over runs back to back, most of them
// shorter than this.
constexpr std::chrono::microseconds kLookBeforeSleeping(100);

// Whether `ready` holds within kLookBeforeSleeping, looking while giving way to every
// thread that has work.
template <typename Ready>
bool ready_soon(Ready ready) {
  const auto give_up = TaskRunner::Clock::now() + kLookBeforeSleeping;
  for (;;) {
    if (ready()) return true;
    if (TaskRunner::Clock::now() >= give_up) return false;
    std::this_thread::yield();
  }
}

}  // namespace

// One task and how it ended; shared by the caller and the thread that runs it, so that
// either may be the last to let go.
struct TaskRunner::Pending {
  std::function<void()> task;
  std::mutex mutex;
  std::condition_variable ended;
  bool returned = false;
  std::atomic<bool> returned_seen{false};  // the same, to look at without the lock
  std::exception_ptr failure;
};

TaskRunner::~TaskRunner() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool TaskRunner::run(std::function<void()> task, Clock::time_point deadline) {
  auto pending = std::make_shared<Pending>();
  pending->task = std::move(task);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    // A waiting thread is claimed for this task alone, so that no task queues behind
    // another caller's. A thread that cannot be started fails the call before the task
    // is queued.
    if (idle_ > 0) {
      --idle_;
    } else {
      threads_.emplace_back([this] { serve(); });
    }
    queue_.push_back(pending);
    queued_.store(queue_.size(), std::memory_order_release);
  }
  work_.notify_one();

  if (ready_soon([&] { return pending->returned_seen.load(std::memory_order_acquire); })) {
    const std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->failure) std::rethrow_exception(pending->failure);
    return true;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->ended.wait_until(lock, deadline, [&] { return pending->returned; })) {
    const std::lock_guard<std::mutex> count(mutex_);
    ++left_running_;
    return false;
  }
  if (pending->failure) std::rethrow_exception(pending->failure);
  return true;
}

std::size_t TaskRunner::left_running() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return left_running_;
}

void TaskRunner::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      lock.unlock();
      ready_soon([this] { return queued_.load(std::memory_order_acquire) > 0; });
      lock.lock();
    }
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    std::shared_ptr<Pending> pending = std::move(queue_.front());
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    lock.unlock();
    try {
      pending->task();
    } catch (...) {
      pending->failure = std::current_exception();
    }
    // What the task holds goes with the last of it here, unless the caller still has it.
    pending->task = nullptr;
    {
      const std::lock_guard<std::mutex> ended(pending->mutex);
      pending->returned = true;
      pending->returned_seen.store(true, std::memory_order_release);
    }
    pending->ended.notify_one();
    pending.reset();
    lock.lock();
    ++idle_;
  }
}

TaskRunner& process_task_runner() {
  static TaskRunner* const runner = new TaskRunner;
  return *runner;
}

}  // namespace mlworker
