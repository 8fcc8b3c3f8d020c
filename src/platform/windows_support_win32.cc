/*
 * Turns Windows errors into errno values, descriptors into handles, and a directory descriptor
 * with a name into one UTF-16 path. Each failure ends in errno, so callers can report it as a
 * POSIX call would.
 */
#include "platform/windows_support.h"

#include <io.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/paths.h"

namespace mlworker::platform {

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_LOCK_VIOLATION: return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return EOPNOTSUPP;
    case ERROR_TOO_MANY_LINKS: return EMLINK;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    // Codes not listed become EIO, so a failure always leaves a nonzero errno.
    default: return EIO;
  }
}

int failed_with_last_error() {
  errno = errno_of(GetLastError());
  return -1;
}

HANDLE handle_of(int fd) {
  // The handle still belongs to `fd`, so a caller must not close it.
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) errno = EBADF;
  return handle;
}

bool wide_path_below(int dir_fd, const char* name, std::wstring& path) {
  if (dir_fd == kCurrentDirectory) {
    path = to_wide(name);
    return true;
  }
  const HANDLE directory = handle_of(dir_fd);
  if (directory == INVALID_HANDLE_VALUE) return false;
  std::wstring dir(MAX_PATH, L'\0');
  for (;;) {
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, terminator included. A path of 300 characters answers 301 to the first 260, the
    // buffer grows to 302, and the next call answers 300, which fits.
    const DWORD length =
        GetFinalPathNameByHandleW(directory, dir.data(), static_cast<DWORD>(dir.size()), FILE_NAME_NORMALIZED);
    // failed_with_last_error() answers -1, so this sets errno and returns false in one step.
    if (length == 0) return failed_with_last_error() == 0;
    if (length < dir.size()) {
      dir.resize(length);
      break;
    }
    dir.resize(length + 1);
  }
  path = dir + L"\\" + to_wide(name);
  return true;
}

}  // namespace mlworker::platform
