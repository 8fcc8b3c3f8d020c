#include "host/directory_lock.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/file_error.h"
#include "common/files.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace mlworker {
namespace {

using std::chrono::milliseconds;

std::string reason(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// The lock file of `dir`, opened for locking and checked to be a regular file; -1 when
// the job goes on without it, with `unlocked_because` saying why. A link is not
// followed: a copied or hostile directory must not make us create or lock a file
// elsewhere. Without `create`, a lock file that is not there is -1 too.
int open_lock_file(const std::string& dir, bool create, std::string& unlocked_because) {
  const std::string path = path_join(dir, kDirectoryLockFile);
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = platform::open_at(platform::kCurrentDirectory, path.c_str(), O_RDWR | (create ? O_CREAT : 0) | kFlags);
  if (fd < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    fd = platform::open_at(platform::kCurrentDirectory, path.c_str(), O_RDONLY | kFlags);
  }
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == ENOENT && (!create || path_exists(dir))) {
      unlocked_because = "the directory is read-only";
      return -1;
    }
    if (error_number == EACCES || error_number == EROFS || error_number == EPERM || locking_refused(error_number)) {
      unlocked_because = path + ": " + reason(error_number);
      return -1;
    }
    throw_file_error("open the lock", path, error_number);
  }
  platform::FileStatus status;
  if (platform::status_of(fd, status) != 0 || status.kind != platform::FileKind::regular) {
    platform::close(fd);
    throw WorkerError("The lock " + path + " is not a regular file");
  }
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
    if (fd_ >= 0) platform::close(std::exchange(fd_, -1));
    if (warn) warn(fmt::format("Working in {} without its lock: {}", dir, why));
  };

  std::string unlocked_because;
  fd_ = open_lock_file(dir, true, unlocked_because);
  if (fd_ < 0) {
    go_on_unlocked(unlocked_because);
    return;
  }

  const platform::LockMode operation =
      mode == Mode::shared ? platform::LockMode::shared : platform::LockMode::exclusive;
  const auto deadline = waiting.now() + limit;
  milliseconds pause(5);
  for (;;) {
    if (platform::lock_file(fd_, operation) == 0) return;
    const int error_number = errno;
    if (error_number != EWOULDBLOCK) {
      if (locking_refused(error_number)) {
        go_on_unlocked(path + ": " + reason(error_number));
        return;
      }
      platform::close(std::exchange(fd_, -1));
      throw_file_error("lock", path, error_number);
    }
    const auto now = waiting.now();
    if (now >= deadline) {
      platform::close(std::exchange(fd_, -1));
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

void check_lock_file(const std::string& dir) {
  std::string unlocked_because;
  const int fd = open_lock_file(dir, false, unlocked_because);
  if (fd >= 0) platform::close(fd);
}

void DirectoryLock::release() {
  // Closing the only descriptor of the open file releases the lock.
  if (fd_ >= 0) platform::close(std::exchange(fd_, -1));
}

}  // namespace mlworker
