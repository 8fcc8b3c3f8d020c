// A lock on a directory that several processes read and replace, such as a user model
// directory: readers share it, a writer holds it alone. It is an advisory lock (flock)
// on the dot-file `.mlworker-lock` inside the directory, created on first use and never
// removed, so every process locks the same file.
//
// Waiting is bounded: a lock that is not free within the limit is a WorkerError naming
// the directory and the time waited, raised before anything was changed.
//
// Some file systems refuse locks (network and FUSE mounts answer ENOLCK, EOPNOTSUPP,
// ENOSYS or EBADF), and a read-only directory where the lock file does not exist yet
// cannot hold one. A job that works without the lock must not start failing because of
// it: the lock is then not held, held() says so, and `warn` is told why once. Every
// other failure to open or lock the file is a WorkerError.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace mlworker {

inline constexpr char kDirectoryLockFile[] = ".mlworker-lock";

// The clock and the pause of a wait, injected so that tests neither wait nor guess.
struct Waiting {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: a real sleep
  void sleep(std::chrono::milliseconds duration) const;
};

class DirectoryLock {
 public:
  enum class Mode { shared, exclusive };
  using Warn = std::function<void(const std::string&)>;

  // Waits at most `limit` for the lock of `dir`, which must exist.
  DirectoryLock(const std::string& dir, Mode mode, std::chrono::milliseconds limit, const Warn& warn,
                const Waiting& waiting = {});
  ~DirectoryLock();
  DirectoryLock(DirectoryLock&& other) noexcept;
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // False when the file system refused the lock and the job goes on without it.
  bool held() const { return fd_ >= 0; }
  Mode mode() const { return mode_; }
  const std::string& dir() const { return dir_; }

  // Lets go of the lock now; the destructor then does nothing.
  void release();

 private:
  std::string dir_;
  Mode mode_;
  int fd_ = -1;
};

// Refuses, with the failure a lock of `dir` would raise, a lock file that is there but
// cannot be locked (a link, a FIFO, a directory). Nothing is created or locked.
void check_lock_file(const std::string& dir);

// Whether a failure of open() or flock() with this errno means that the file system
// does not lock, rather than that something is wrong.
bool locking_refused(int error_number);

}  // namespace mlworker
