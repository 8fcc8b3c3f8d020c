// What a test's child process does, by name, so that the same step runs in a forked
// child on Linux and in the program test_child.exe on Windows (child_program.h), where
// no process can be a copy of a running one.
//
//   hold_lock PATH            locks PATH (created when missing) exclusively, answers 'y'
//                             on standard output once it holds the lock ('n' when it
//                             cannot), then waits until it is killed
//   mark_work_directory DIR   marks DIR as a run's work directory (work_directory.h) and
//                             ends the process at once, as a run that dies does: the
//                             mark stays, its lock is free
//   remove_stale_temporaries DIR, remove_abandoned_work_directories DIR
//                             one sweep of DIR, for a child that sweeps again and again
//   exit_now_after_loading MARK, exit_after_loading MARK
//                             loads the library unload_mark beside the program, told to
//                             create MARK when it is unloaded, and ends with status 7:
//                             through platform::exit_now, or as a program's end does
//                             (std::exit); status 8 when it cannot load the library
//   crash_on_a_thread -       writes through a null pointer on a thread of its own while
//                             the first thread waits
#pragma once

#include <string>

namespace mlworker::testing {

// Runs the step `name` with `argument`; false when there is no such step. A step that
// waits or ends the process does not return.
bool run_child_step(const std::string& name, const std::string& argument);

}  // namespace mlworker::testing
