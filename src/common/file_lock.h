// Locks that say whether a file's owner still lives: an exclusive flock(2) lock, held
// by the owner from the moment the file is made until it is done with it. The kernel
// (for a network file system, the server) lets a lock go when the last descriptor of
// the open file description that holds it is closed, so also when its process dies,
// however it dies. A free lock on a file that is meant to be held therefore means its
// owner is gone; no process id is involved, so reused ids, PID namespaces and other
// machines sharing the file system mislead nothing.
//
// flock rather than fcntl record locks: a record lock belongs to the process, never
// conflicts with another descriptor of the same process and vanishes when any of its
// descriptors of the file is closed; a flock lock belongs to one open file description.
// Linux emulates flock on NFS with a record lock on the whole file, which needs the file
// open for writing: every descriptor that locks is opened read-write.
//
// Only `taken` proves anything. A file system that refuses locks, or any other error,
// answers `refused`, and whoever asked then treats the file as still owned.
#pragma once

#include <string>

#include "common/file_descriptor.h"

namespace mlworker {

enum class LockAttempt {
  taken,    // this open file description holds the lock now
  held,     // another one holds it: the owner lives
  refused,  // no answer: ENOLCK, EOPNOTSUPP, ENOSYS, EBADF, ...
};

// Tries to lock the file open at `fd` exclusively, without waiting.
LockAttempt try_lock(int fd);

// Opens the regular file `name` below the directory open at `dir_fd` to lock it: not a
// link, not a FIFO or device (judged before the open, and the open checked to be that
// file); read-write (see above). Closed when it cannot be opened so.
FileDescriptor open_to_lock(int dir_fd, const std::string& name);

// Whether `name` below `dir_fd` (platform::kCurrentDirectory for a path) still names the file open at `fd`:
// false once it was removed or something else took its name. A lock taken on a file
// that another process had removed in the meantime holds nothing.
bool still_names(int dir_fd, const std::string& name, int fd);

}  // namespace mlworker
