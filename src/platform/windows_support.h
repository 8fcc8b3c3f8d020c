// What the Windows sides of the platform layer share (Windows only): the errno of a
// Windows error, the handle behind a C runtime descriptor, and the UTF-16 path of a
// name below an open directory.
#pragma once

#include <windows.h>

#include <string>

namespace mlworker::platform {

// errno for GetLastError()'s `error`.
int errno_of(DWORD error);

// Sets errno from GetLastError() and answers -1, for a failure's return.
int failed_with_last_error();

// The handle of descriptor `fd`; INVALID_HANDLE_VALUE with errno set to EBADF when none.
HANDLE handle_of(int fd);

// `name` below the directory open at `dir_fd` (kCurrentDirectory: `name` as a path),
// in UTF-16; false, with errno set, when the directory's path cannot be read.
bool wide_path_below(int dir_fd, const char* name, std::wstring& path);

}  // namespace mlworker::platform
