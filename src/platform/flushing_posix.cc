/*
 * Flushes through fsync, opening a directory just long enough to flush it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/flushing.h"

namespace mlworker::platform {

int flush_file(int fd) { return ::fsync(fd); }

int flush_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const int result = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is carried across it.
  const int error_number = errno;
  ::close(fd);
  errno = error_number;
  return result;
}

}  // namespace mlworker::platform
