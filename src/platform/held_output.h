// Standard error held back for a while, to be judged before it is written.
//
//   Linux    (held_output_posix.cc)  file descriptor 2 is pointed at an anonymous
//            in-memory file (memfd_create, dup2): everything in the process that writes
//            to descriptor 2 lands there.
//   Windows  (held_output_win32.cc)  each C runtime keeps its own descriptor table: our
//            code writes through mingw's msvcrt, TensorFlow through the universal C
//            runtime, which takes its standard error from the process's standard handle
//            when it starts. So the hold is at the handle level: SetStdHandle points
//            STD_ERROR_HANDLE at a temporary file deleted on close, and msvcrt's
//            descriptor 2 is pointed there too, and so is the universal C runtime's
//            when that runtime is loaded already; release() puts them back and points
//            the universal C runtime's descriptor 2, also when that runtime was loaded
//            meanwhile, at the real standard error, so that TensorFlow's later warnings
//            reach it.
// A file, not a pipe: a library that writes more than a pipe holds cannot block itself.
#pragma once

#include <memory>
#include <string>

namespace mlworker::platform {

class HeldStandardError {
 public:
  // Holds standard error from here; when it cannot, nothing is held and release()
  // answers "".
  HeldStandardError();
  ~HeldStandardError();
  HeldStandardError(const HeldStandardError&) = delete;
  HeldStandardError& operator=(const HeldStandardError&) = delete;

  // Puts the real standard error back and answers what was written meanwhile.
  std::string release();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mlworker::platform
