#include <sys/file.h>

#include <cerrno>

#include "platform/file_lock.h"

namespace mlworker::platform {

int lock_file(int fd, LockMode mode) {
  const int operation = (mode == LockMode::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int result = 0;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace mlworker::platform
