// Windows only: a step of child_steps.h run in another process, the program
// test_child.exe beside the test program, started with CreateProcessW and, unless it
// ends first, killed with TerminateProcess when the value dies: no clean-up of its own
// runs, as after a crash. Its standard output is a pipe this process reads.
// With `again`, the child runs the step again and again until it is killed.
#pragma once

#include <string>

namespace mlworker::testing {

class ChildProgram {
 public:
  ChildProgram(const std::string& step, const std::string& argument, bool again = false);
  ~ChildProgram() { kill(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // The first byte the child writes, waiting for it; 0 when it ends without one.
  char first_byte();
  // Waits for the child's end: its exit code.
  unsigned long wait();
  // Kills it and waits for its end; nothing when it is gone already.
  void kill();
  // Runs the child and the calling thread on one CPU, the caller's, from now on, so that
  // the child runs whenever the caller is preempted; false when they cannot be pinned.
  bool share_cpu_with_caller();

 private:
  void* process_ = nullptr;
  void* output_ = nullptr;
};

}  // namespace mlworker::testing
