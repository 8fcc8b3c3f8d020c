// TaskRunner: tasks run on long-lived threads of the runner while their callers wait,
// each caller at most until a deadline of its own. It exists for calls that may never
// return and cannot be interrupted (a library's run of a graph that loops for ever):
// at the deadline the caller stops waiting and goes on - to report and end the job -
// while the task keeps its thread. Nothing ever stops such a task, so a process that
// has one must end with _exit: returning from main would run static destructors beside
// a thread still at work in what they destroy. left_running() says whether it has one.
//
// Several callers may run tasks at once, on threads of their own: a thread starts only
// when every one is busy, and never ends, so that after the first task of a caller a
// task costs two hand-overs between threads and no thread start. Each side looks for the
// other for a moment (100 us) before it sleeps, so that a caller running short tasks
// back to back wakes no one. A task left running keeps its thread; the next task gets
// another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace mlworker {

class TaskRunner {
 public:
  using Clock = std::chrono::steady_clock;

  TaskRunner() = default;
  // Waits for every task to return: only for a runner none of whose tasks is left
  // running (process_task_runner() is never destroyed).
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs `task` on a thread of the runner and waits until it returns or `deadline`
  // comes. Returns true when it returned (an exception it raised is raised here);
  // false when the deadline came first: the task then runs on unwatched, and what it
  // holds (it is moved in) lives as long as it runs, so it must own or share whatever
  // it uses after its caller has gone.
  bool run(std::function<void()> task, Clock::time_point deadline);

  // How many tasks have outlived their deadline. Those that returned afterwards count
  // too: nothing waited for them.
  std::size_t left_running() const;

 private:
  struct Pending;
  void serve();

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), to look at without the lock
  std::size_t idle_ = 0;                // threads waiting for work that no queued task has claimed
  bool stopping_ = false;
  std::size_t left_running_ = 0;
  std::vector<std::thread> threads_;
};

// The runner of the process (tf/session_run.h runs every session run on it). It is
// never destroyed.
TaskRunner& process_task_runner();

}  // namespace mlworker
