/*
 * Gives the wide Windows calls the POSIX convention: 0, or -1 with errno set.
 */
#include "platform/replacing.h"

#include <cerrno>

#include "platform/paths.h"
#include "platform/windows_support.h"

namespace mlworker::platform {

int replace_file(const char* from, const char* to) {
  const std::wstring target = to_wide(to);
  if (MoveFileExW(to_wide(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  // Taken at once, since the calls below overwrite it and errno must tell of the first move.
  const DWORD error = GetLastError();
  // rename(2) replaces an empty directory; MoveFileExW replaces files only.
  const DWORD attributes = GetFileAttributesW(target.c_str());
  // RemoveDirectoryW takes empty directories only, so a full one stays and the caller gets EACCES.
  if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && RemoveDirectoryW(target.c_str()) &&
      MoveFileExW(to_wide(from).c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  errno = errno_of(error);
  return -1;
}

int hard_link(const char* existing, const char* new_name) {
  // CreateHardLinkW takes the new name first, the reverse of link(2).
  if (CreateHardLinkW(to_wide(new_name).c_str(), to_wide(existing).c_str(), nullptr)) return 0;
  return failed_with_last_error();
}

}  // namespace mlworker::platform
