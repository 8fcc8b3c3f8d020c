// A child process that does one thing again and again until the value dies, on the
// same CPU as the test (both are pinned there while the value lives). It runs whenever
// the test is preempted, so also in the instants between two steps of the test: a race
// the test's code must close shows within seconds.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

namespace mlworker::testing {

class RepeatingProcess {
 public:
  explicit RepeatingProcess(const std::function<void()>& step) {
    if (::sched_getaffinity(0, sizeof original_, &original_) != 0) throw std::runtime_error("sched_getaffinity failed");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (;;) step();
    }
  }
  ~RepeatingProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::sched_setaffinity(0, sizeof original_, &original_);
  }
  RepeatingProcess(const RepeatingProcess&) = delete;
  RepeatingProcess& operator=(const RepeatingProcess&) = delete;

 private:
  cpu_set_t original_;
  pid_t pid_ = -1;
};

}  // namespace mlworker::testing
