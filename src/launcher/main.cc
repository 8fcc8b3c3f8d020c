#include <unistd.h>

#include <iostream>

#include "launcher/launcher.h"
#include "tf/library_logging.h"

int main(int argc, char** argv) {
  mlworker::tf::quiet_library_logging();
  const std::vector<std::string> args(argv, argv + argc);
  const auto sleep_seconds = [](int seconds) {
    unsigned left = static_cast<unsigned>(seconds);
    while (left > 0) left = ::sleep(left);
  };
  return mlworker::run_launcher(args, mlworker::built_in_jobs(), std::cout, std::cerr, sleep_seconds);
}
