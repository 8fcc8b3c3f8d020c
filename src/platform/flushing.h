// Forcing written bytes and renames to disk.
//
//   Linux    (flushing_posix.cc)  fsync(2) of the file, fsync(2) of the directory that
//            holds a rename.
//   Windows  (flushing_win32.cc)  FlushFileBuffers on the file's handle. A directory
//            flush is a no-op: NTFS journals its metadata, so a rename that returned is
//            already recorded, and Windows offers no flush of a directory handle.
#pragma once

#include <string>

namespace mlworker::platform {

// 0, or -1 with errno set.
int flush_file(int fd);
int flush_directory(const std::string& dir);

}  // namespace mlworker::platform
