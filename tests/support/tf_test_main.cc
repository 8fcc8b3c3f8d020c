// The main of the TensorFlow layer's tests. Some of them leave runs going for ever on
// purpose (a kernel that never returns, a loop without end), and a process with such a
// run ends as the worker's does (launcher/main.cc): with exit_now once its output is out.
// Returning from main would run the library's static destructors beside threads still
// at work in it, and on Windows ExitProcess would end those threads wherever they are
// and then run the DLL's detach code, which waits for ever for a lock one of them held.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "common/task_runner.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (mlworker::process_task_runner().left_running() > 0) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    mlworker::platform::exit_now(status);
  }
  return status;
}
