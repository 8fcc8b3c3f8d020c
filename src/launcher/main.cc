#include <unistd.h>

#include <csignal>

#include <iostream>

#include "launcher/job_library.h"
#include "launcher/launcher.h"

int main(int argc, char** argv) {
  // A console that nobody reads any more must not end the job: writes there fail
  // quietly and the job reports to the host as usual.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv, argv + argc);
  const auto from_library = [](const char* command) {
    return [command](const std::vector<std::string>& job_argv) {
      return mlworker::run_job_from_library(command, job_argv);
    };
  };
  const auto sleep_seconds = [](int seconds) {
    unsigned left = static_cast<unsigned>(seconds);
    while (left > 0) left = ::sleep(left);
  };
  return mlworker::run_launcher(args, mlworker::Jobs{from_library("retrain"), from_library("label_image")}, std::cout,
                                std::cerr, sleep_seconds);
}
