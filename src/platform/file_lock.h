// Locks on open files, owned by the open file: released when its last descriptor is
// closed, also when the process dies however it dies.
//
//   Linux    (file_lock_posix.cc)  flock(2).
//   Windows  (file_lock_win32.cc)  LockFileEx on the whole file through the descriptor's
//            handle. Unlike flock, a Windows lock is mandatory: a range locked
//            exclusively cannot be read or written through another handle. The worker's
//            lock files carry no content, and a temporary's lock is held only by its
//            writer, so this changes nothing it reads.
#pragma once

namespace mlworker::platform {

enum class LockMode { shared, exclusive };

// Locks the file open at `fd`, without waiting: 0 when taken; -1 with errno set, to
// EWOULDBLOCK when another open file holds a conflicting lock.
int lock_file(int fd, LockMode mode);

}  // namespace mlworker::platform
