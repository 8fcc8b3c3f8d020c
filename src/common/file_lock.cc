#include "common/file_lock.h"

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/files.h"

namespace mlworker {
LockAttempt try_lock(int fd) {
  if (platform::lock_file(fd, platform::LockMode::exclusive) == 0) return LockAttempt::taken;
  return errno == EWOULDBLOCK ? LockAttempt::held : LockAttempt::refused;
}

FileDescriptor open_to_lock(int dir_fd, const std::string& name) {
  platform::FileStatus named;
  if (platform::status_at(dir_fd, name.c_str(), named) != 0 || named.kind != platform::FileKind::regular) return {};
  FileDescriptor file(platform::open_at(dir_fd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  platform::FileStatus opened;
  if (!file.is_open() || platform::status_of(file.get(), opened) != 0 || !platform::same_file(named, opened)) return {};
  return file;
}

bool still_names(int dir_fd, const std::string& name, int fd) {
  platform::FileStatus named;
  platform::FileStatus opened;
  return platform::status_at(dir_fd, name.c_str(), named) == 0 && platform::status_of(fd, opened) == 0 &&
         opened.links > 0 && platform::same_file(named, opened);
}

}  // namespace mlworker
