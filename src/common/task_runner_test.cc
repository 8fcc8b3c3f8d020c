#include "common/task_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace mlworker {
namespace {

using Clock = TaskRunner::Clock;

// A task that holds its thread until the test lets it go.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

Clock::time_point far_ahead() { return Clock::now() + std::chrono::minutes(5); }

TEST(TaskRunner, ATaskRunsOnAnotherThreadAndItsFailureReachesTheCaller) {
  TaskRunner runner;
  std::thread::id ran_on;
  EXPECT_TRUE(runner.run([&] { ran_on = std::this_thread::get_id(); }, far_ahead()));
  EXPECT_NE(ran_on, std::this_thread::get_id());

  try {
    runner.run([] { throw std::runtime_error("the task failed"); }, far_ahead());
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), "the task failed");
  }
  EXPECT_EQ(runner.left_running(), 0u);
}

// The caller goes on at the deadline while the task keeps its thread, and the tasks
// after it run on others; once the task returns, its thread serves again.
TEST(TaskRunner, ATaskPastItsDeadlineIsLeftRunningAndTheNextRunsBesideIt) {
  TaskRunner runner;
  Gate gate;
  auto held = std::make_shared<int>(7);
  std::atomic<int> seen{0};
  const auto start = Clock::now();
  EXPECT_FALSE(runner.run(
      [&gate, &seen, held] {
        gate.wait();
        seen = *held;
      },
      start + std::chrono::milliseconds(200)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(runner.left_running(), 1u);
  EXPECT_EQ(held.use_count(), 2) << "the task must keep what it holds while it runs";

  EXPECT_TRUE(runner.run([] {}, far_ahead()));

  gate.open();
  held.reset();
  EXPECT_TRUE(runner.run([] {}, far_ahead()));
  EXPECT_EQ(runner.left_running(), 1u);
  // The task left running ends in its own time; the destructor waits for it.
}

// Callers at once never queue behind each other: each of these tasks waits until all
// are running together, which they never are if two share a thread. Each round has one
// caller more than the threads that earlier rounds started.
TEST(TaskRunner, TasksOfSeveralCallersRunAtOnce) {
  TaskRunner runner;
  for (int callers_now = 1; callers_now <= 5; ++callers_now) {
    const int kCallers = callers_now;
    std::atomic<int> running{0};
    std::atomic<int> together{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        runner.run(
            [&] {
              ++running;
              const auto give_up = Clock::now() + std::chrono::seconds(20);
              while (running < kCallers && Clock::now() < give_up) std::this_thread::yield();
              if (running == kCallers) ++together;
            },
            far_ahead());
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(together, kCallers) << kCallers << " callers";
  }
  EXPECT_EQ(runner.left_running(), 0u);
}

}  // namespace
}  // namespace mlworker
