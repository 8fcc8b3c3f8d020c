// Runs a program to its end and captures what it wrote and how it exited.
#pragma once

#include <string>
#include <vector>

namespace mlworker::testing {

struct ProcessResult {
  int exit_status = -1;  // 0-255, or -1 when killed by a signal
  std::string out;
  std::string err;
  double seconds = 0;
};

// With `stdout_closed`, the program's standard output is a pipe that nobody reads: its
// first write there fails (EPIPE, or SIGPIPE when the signal is not ignored).
// `extra_environment` ("NAME=value") is added to this process's environment.
ProcessResult run_process(const std::vector<std::string>& argv, bool stdout_closed = false,
                          const std::vector<std::string>& extra_environment = {});

}  // namespace mlworker::testing
