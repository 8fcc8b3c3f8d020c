// exit_now ends the process there and then: with its status, and without the libraries'
// unload code, which in a process with a thread stuck in a library (a run left running)
// can wait for ever. The unload code is seen by a library that leaves a mark when it is
// unloaded (support/unload_mark.cc), in a child process; a child that ends as a program's
// end does shows that the mark is left when the code runs.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/library.h"
#include "platform/paths.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "support/child_program.h"
#else
#include "support/run_process.h"
#endif

namespace mlworker::platform {
namespace {

// The exit status of the child program running `step` with `mark`.
int status_of_child(const std::string& step, const std::string& mark) {
#ifdef _WIN32
  return static_cast<int>(testing::ChildProgram(step, mark).wait());
#else
  const std::filesystem::path child = path_of(executable_path()).parent_path() / "test_child";
  const testing::ProcessResult result = testing::run_process({child.string(), step, mark});
  if (result.exit_status != 0) std::fputs(result.err.c_str(), stderr);
  return result.exit_status;
#endif
}

TEST(ExitNow, EndsWithTheStatusAndRunsNoLibrarysUnloadCode) {
  testing::TempDir dir;
  const std::string left_by_exit = dir / "exit";
  const std::string left_by_exit_now = dir / "exit_now";
  ASSERT_EQ(status_of_child("exit_after_loading", left_by_exit), 7);
  ASSERT_TRUE(std::filesystem::exists(path_of(left_by_exit))) << "the mark is left when unload code runs";
  EXPECT_EQ(status_of_child("exit_now_after_loading", left_by_exit_now), 7);
  EXPECT_FALSE(std::filesystem::exists(path_of(left_by_exit_now)));
}

#ifdef _WIN32
// A test program (and its child) that crashes, on whichever thread, fails with the
// exception's code (support/crash_status_win32.cc), whatever Wine's debugger would make
// of it.
TEST(TestPrograms, ACrashOnAnyThreadEndsTheProgramWithTheExceptionsCode) {
  EXPECT_EQ(testing::ChildProgram("crash_on_a_thread", "-").wait(), 0xC0000005ul);
}
#endif

}  // namespace
}  // namespace mlworker::platform
