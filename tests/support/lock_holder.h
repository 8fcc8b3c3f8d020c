// A child process that holds the lock of a file (common/file_lock.h) until it is
// killed: the owner of a temporary file or a work directory's mark that lives in
// another process, and, once killed (SIGKILL; on Windows TerminateProcess), one that
// died without cleaning up.
#pragma once

#include <stdexcept>
#include <string>

#ifdef _WIN32
#include <memory>

#include "support/child_program.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mlworker::testing {

#ifdef _WIN32
class LockHolder {
 public:
  // Returns once the child holds the lock of `path` (created when missing).
  explicit LockHolder(const std::string& path) : child_(std::make_unique<ChildProgram>("hold_lock", path)) {
    if (child_->first_byte() != 'y') {
      kill();
      throw std::runtime_error("the child could not lock " + path);
    }
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Kills the child and waits for its end: the lock is free from now on.
  void kill() { child_.reset(); }

 private:
  std::unique_ptr<ChildProgram> child_;
};
#else
class LockHolder {
 public:
  // Returns once the child holds the lock of `path` (created when missing).
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      const char held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      if (::write(ready[1], &held, 1) != 1 || held != 'y') ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 'n';
    const bool answered = ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!answered || held != 'y') {
      kill();
      throw std::runtime_error("the child could not lock " + path);
    }
  }
  ~LockHolder() { kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Kills the child with SIGKILL and reaps it: the lock is free from now on.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};
#endif

}  // namespace mlworker::testing
