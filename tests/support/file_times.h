// Sets when a file was last modified (and accessed) to `seconds` since 1970, the file
// itself and not what a link leads to: utimensat(2) on Linux, SetFileTime on Windows.
// False when it cannot be set.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/paths.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace mlworker::testing {

inline bool set_modified_time(const std::string& path, std::int64_t seconds) {
#ifdef _WIN32
  // 100-nanosecond intervals since 1601.
  const auto ticks = static_cast<std::uint64_t>(seconds * 10000000 + 116444736000000000LL);
  const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const HANDLE file = CreateFileW(platform::to_wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool set = SetFileTime(file, nullptr, &time, &time);
  CloseHandle(file);
  return set;
#else
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

}  // namespace mlworker::testing
