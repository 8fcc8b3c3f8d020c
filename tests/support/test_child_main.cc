// test_child.exe [--again] STEP ARGUMENT: a step of support/child_steps.h, for the
// Windows test programs (support/child_program.h); with --again, repeated until the
// process is killed. Exit status 2 for a step it does not know.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/child_steps.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments = mlworker::platform::arguments(argc, argv);
  const bool again = arguments.size() == 4 && arguments[1] == "--again";
  if (again) arguments.erase(arguments.begin() + 1);
  if (arguments.size() != 3) {
    std::fputs("usage: test_child [--again] STEP ARGUMENT\n", stderr);
    return 2;
  }
  do {
    if (!mlworker::testing::run_child_step(arguments[1], arguments[2])) return 2;
  } while (again);
  return 0;
}
