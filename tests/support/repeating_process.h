// A child process that runs one step of child_steps.h again and again until the value
// dies, on the same CPU as the test (both are pinned there while the value lives). It
// runs whenever the test is preempted, so also in the instants between two steps of the
// test: a race the test's code must close shows within seconds.
//
//   Linux    a forked child, pinned with sched_setaffinity.
//   Windows  test_child.exe (child_program.h), pinned with SetProcessAffinityMask; the
//            test's thread keeps the CPU it was given afterwards.
#pragma once

#include <stdexcept>
#include <string>

#include "support/child_steps.h"

#ifdef _WIN32
#include "support/child_program.h"
#else
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mlworker::testing {

#ifdef _WIN32
class RepeatingProcess {
 public:
  RepeatingProcess(const std::string& step, const std::string& argument) : child_(step, argument, /*again=*/true) {
    child_.share_cpu_with_caller();
  }

 private:
  ChildProgram child_;
};
#else
class RepeatingProcess {
 public:
  RepeatingProcess(const std::string& step, const std::string& argument) {
    if (::sched_getaffinity(0, sizeof original_, &original_) != 0) throw std::runtime_error("sched_getaffinity failed");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("sched_setaffinity failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (;;) {
        if (!run_child_step(step, argument)) ::_exit(2);
      }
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
#endif

}  // namespace mlworker::testing
