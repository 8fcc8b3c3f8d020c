// Runs a program to its end and captures what it wrote and how it exited; or starts one
// and leaves it running.
#pragma once

#include <sys/types.h>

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
// `extra_environment` ("NAME=value") is added to this process's environment, in place of
// a variable of the same name. A non-empty `working_directory` is the program's current
// directory; otherwise it starts in this process's.
ProcessResult run_process(const std::vector<std::string>& argv, bool stdout_closed = false,
                          const std::vector<std::string>& extra_environment = {},
                          const std::string& working_directory = {});

// A program started and left running, its standard output and error going to the file
// `output_path`. Killed with SIGKILL and reaped when the value dies, unless it has been
// already.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_path);
  ~BackgroundProcess() { kill(); }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Whether it is still running.
  bool is_running();
  // Kills it with SIGKILL and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
};

}  // namespace mlworker::testing
