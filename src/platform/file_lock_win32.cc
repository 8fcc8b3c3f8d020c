#include "platform/file_lock.h"

#include <cerrno>

#include "platform/windows_support.h"

namespace mlworker::platform {

int lock_file(int fd, LockMode mode) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // One byte far past any content: a Windows lock keeps other handles from the bytes it
  // covers, and readers of a locked file (a work directory's mark) must still read it.
  OVERLAPPED place{};
  place.Offset = 0xFFFFFFFE;
  place.OffsetHigh = 0x7FFFFFFF;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == LockMode::exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(handle, flags, 0, 1, 0, &place)) return 0;
  const DWORD error = GetLastError();
  errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : errno_of(error);
  return -1;
}

}  // namespace mlworker::platform
