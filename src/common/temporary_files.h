// Temporary files beside a target. A file that must appear whole is written under a
// hidden name in its target's own directory and renamed over the target:
//
//   .<target's file name>.<32 hex digits>.tmp
//
// Its writer holds the file's lock (file_lock.h) from just after it is created until it
// is renamed or removed. A writer killed while writing (kill -9, a crash) leaves its
// temporary behind with the lock free, which tells such a leftover from a file another
// run is still writing into the same directory (the base-network cache is shared by
// concurrent runs, also across machines and PID namespaces): remove_stale_temporaries
// removes only a temporary whose lock it takes, and unlinks it while holding that lock.
//
// The file exists for an instant before its writer has locked it. A sweeper that takes
// the lock in that instant removes the file; the writer, once it holds the lock, finds
// its name no longer naming its file (or the lock held, by that sweeper), and starts
// again under a fresh name. So no sweeper ever removes a file its writer goes on using.
// Where the file system refuses locks, writers write unlocked and sweepers remove
// nothing.
#pragma once

#include <set>
#include <string>

#include "common/file_descriptor.h"
#include "common/file_error.h"

namespace mlworker {

// A fresh temporary name beside `target`.
std::string temporary_path_beside(const std::string& target);

// Whether a file name has the form above.
bool is_temporary_name(const std::string& file_name);

// A temporary file beside a target, created empty and open for writing. Unless kept,
// the destructor removes it, and only then lets its lock go. The target's directory
// must remain while the value lives.
class TemporaryFile {
 public:
  enum class Lock {
    held,  // locked for the value's life, so that no sweep takes it
    none,  // for a directory that nothing sweeps (a run's own work directory)
  };

  // A failure to create it is `failure` with the system's reason.
  TemporaryFile(const std::string& target, const FileAction& failure, Lock lock = Lock::held);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  // Whether the lock is this value's; not with Lock::none, nor where the file system
  // refuses locks.
  bool is_locked() const { return locked_; }
  // Open read-write until close() or keep().
  int fd() const { return file_.get(); }
  // Closes it now, and lets the lock go; false, with errno set, on a write that failed late.
  bool close() {
    locked_ = false;
    return file_.close();
  }
  // Keeps the file, which the caller has renamed into place: the destructor leaves it
  // alone. The descriptor, with the lock, goes to the caller.
  FileDescriptor keep();

 private:
  std::string path_;
  FileDescriptor file_;
  bool locked_ = false;
  bool kept_ = false;
};

// Removes from `dir` every regular file named as above whose lock is free, except those
// named in `keep` (staged files that a record still names). Temporaries being written,
// by this process or any other, stay; so does every file of another naming, every link
// (never followed) and every file whose lock cannot be asked for. Failures are ignored:
// what cannot be removed stays. One directory scan; call it before writing into a
// directory, not per file of a batch.
void remove_stale_temporaries(const std::string& dir, const std::set<std::string>& keep = {});

}  // namespace mlworker
