#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "launcher/job_library.h"
#include "launcher/launcher.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // A console that nobody reads any more must not end the job: writes there fail
  // quietly and the job reports to the host as usual.
  mlworker::platform::ignore_broken_pipes();
  const std::vector<std::string> args = mlworker::platform::arguments(argc, argv);
  bool runs_left_running = false;
  const auto from_library = [&runs_left_running](const char* command) {
    return [command, &runs_left_running](const std::vector<std::string>& job_argv) {
      mlworker::JobOutcome outcome = mlworker::run_job_from_library(command, job_argv);
      runs_left_running = outcome.runs_left_running;
      return outcome;
    };
  };
  const auto sleep_seconds = [](int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); };
  const int status = mlworker::run_launcher(args, mlworker::Jobs{from_library("retrain"), from_library("label_image")},
                                            std::cout, std::cerr, sleep_seconds);
  if (runs_left_running) {
    // A run that outlived its limit still works on a thread of its own, in the library's
    // objects that static destructors would destroy under it; the job has reported, the
    // launcher too, so the process ends here, with the same status.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    mlworker::platform::exit_now(status);
  }
  return status;
}
