#include "platform/flushing.h"

#include "platform/windows_support.h"

namespace mlworker::platform {

int flush_file(int fd) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return FlushFileBuffers(handle) ? 0 : failed_with_last_error();
}

// NTFS records a rename in its journal before MoveFileExW returns
// (MOVEFILE_WRITE_THROUGH), and a directory handle cannot be flushed.
int flush_directory(const std::string&) { return 0; }

}  // namespace mlworker::platform
