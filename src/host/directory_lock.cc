#include "host/directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/file_error.h"
#include "common/files.h"

namespace mlworker {
namespace {

using std::chrono::milliseconds;

std::string reason(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// The lock file, opened for locking; -1 when the directory cannot hold one (read-only,
// and no lock file yet), with the errno of the last attempt. A link is not followed:
// a copied or hostile directory must not make us create or lock a file elsewhere.
int open_lock_file(const std::string& path, int& error_number) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) fd = ::open(path.c_str(), O_RDONLY | kFlags);
  error_number = fd < 0 ? errno : 0;
  return fd;
}

}  // namespace

bool locking_refused(int error_number) {
  return error_number == ENOLCK || error_number == EOPNOTSUPP || error_number == ENOSYS || error_number == EBADF ||
         error_number == EINVAL;
}

void Waiting::sleep(milliseconds duration) const {
  if (pause) {
    pause(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

DirectoryLock::DirectoryLock(const std::string& dir, Mode mode, milliseconds limit, const Warn& warn,
                             const Waiting& waiting)
    : dir_(dir), mode_(mode) {
  const std::string path = path_join(dir, kDirectoryLockFile);
  const auto go_on_unlocked = [&](const std::string& why) {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (warn) warn(fmt::format("Working in {} without its lock: {}", dir, why));
  };

  int open_error = 0;
  fd_ = open_lock_file(path, open_error);
  if (fd_ < 0) {
    if (open_error == ENOENT && path_exists(dir)) {
      go_on_unlocked("the directory is read-only");
      return;
    }
    if (open_error == EACCES || open_error == EROFS || open_error == EPERM || locking_refused(open_error)) {
      go_on_unlocked(path + ": " + reason(open_error));
      return;
    }
    throw_file_error("open the lock", path, open_error);
  }
  struct stat status {};
  if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(std::exchange(fd_, -1));
    throw WorkerError("The lock " + path + " is not a regular file");
  }

  const int operation = (mode == Mode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  const auto deadline = waiting.now() + limit;
  milliseconds pause(5);
  for (;;) {
    if (::flock(fd_, operation) == 0) return;
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (error_number != EWOULDBLOCK) {
      if (locking_refused(error_number)) {
        go_on_unlocked(path + ": " + reason(error_number));
        return;
      }
      ::close(std::exchange(fd_, -1));
      throw_file_error("lock", path, error_number);
    }
    const auto now = waiting.now();
    if (now >= deadline) {
      ::close(std::exchange(fd_, -1));
      throw WorkerError(fmt::format("Timed out after {} s waiting for the lock of {}",
                                    std::chrono::duration<double>(limit).count(), dir));
    }
    waiting.sleep(std::min(pause, std::chrono::duration_cast<milliseconds>(deadline - now)));
    pause = std::min(pause * 2, milliseconds(200));
  }
}

DirectoryLock::DirectoryLock(DirectoryLock&& other) noexcept
    : dir_(std::move(other.dir_)), mode_(other.mode_), fd_(std::exchange(other.fd_, -1)) {}

DirectoryLock::~DirectoryLock() { release(); }

void DirectoryLock::release() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace mlworker
