#include "common/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace mlworker {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

LockAttempt try_lock(int fd) {
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return LockAttempt::taken;
  return errno == EWOULDBLOCK ? LockAttempt::held : LockAttempt::refused;
}

FileDescriptor open_to_lock(int dir_fd, const std::string& name) {
  struct stat named {};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return {};
  FileDescriptor file(::openat(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!file.is_open() || ::fstat(file.get(), &opened) != 0 || !same_file(named, opened)) return {};
  return file;
}

bool still_names(int dir_fd, const std::string& name, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         opened.st_nlink > 0 && same_file(named, opened);
}

}  // namespace mlworker
