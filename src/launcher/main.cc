#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <iostream>

#include "launcher/job_library.h"
#include "launcher/launcher.h"

int main(int argc, char** argv) {
  // A console that nobody reads any more must not end the job: writes there fail
  // quietly and the job reports to the host as usual.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  bool runs_left_running = false;
  const auto from_library = [&runs_left_running](const char* command) {
    return [command, &runs_left_running](const std::vector<std::string>& job_argv) {
      mlworker::JobOutcome outcome = mlworker::run_job_from_library(command, job_argv);
      runs_left_running = outcome.runs_left_running;
      return outcome;
    };
  };
  const auto sleep_seconds = [](int seconds) {
    unsigned left = static_cast<unsigned>(seconds);
    while (left > 0) left = ::sleep(left);
  };
  const int status = mlworker::run_launcher(args, mlworker::Jobs{from_library("retrain"), from_library("label_image")},
                                            std::cout, std::cerr, sleep_seconds);
  if (runs_left_running) {
    // A run that outlived its limit still works on a thread of its own, in the library's
    // objects that static destructors would destroy under it; the job has reported, the
    // launcher too, so the process ends here, with the same status.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(status);
  }
  return status;
}
