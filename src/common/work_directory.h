// A retrain run's work directory, <work_dir>/<32 hex digits>, marked as the run's own
// for as long as the run lives, so that a later run can remove what a killed one left
// and nothing else.
//
// The mark is the file `.mlworker-run` in the work directory. It holds one line naming
// the machine of the run (machine_identity.h), such as
//
//   machine-id 3d1219c7c4c5404aaa1f6d2a48adfda4
//
// and the run holds its lock (file_lock.h) until it ends. The mark is created and
// locked as a temporary (temporary_files.h: `.mlworker-run.<32 hex digits>.tmp`) and
// only then renamed into place, so that its name never stands for an unlocked file
// while its run lives.
//
// remove_abandoned_work_directories(<work_dir>) removes a directory directly below
// <work_dir> only when it is named by 32 lowercase hex digits, is no link, and holds a
// mark that is a regular file, names this machine, and whose lock it can take. It
// holds that lock while it removes the directory, the mark last, so that two runs
// clearing the same <work_dir> never remove one directory together and a removal cut
// short is finished by the next. Everything else stays: a directory without a mark
// (a run of an older worker, or one that was killed in the instant between creating its
// directory and marking it), one marked by another machine, one whose lock is held or
// cannot be asked for, and whatever a link leads to.
#pragma once

#include <optional>
#include <string>

#include "common/file_descriptor.h"

namespace mlworker {

// The mark's file name.
extern const char kWorkDirectoryMark[];

// A work directory, created (with its parents) and marked for the value's life. Where
// this machine has no name or the file system refuses locks, the directory stays
// unmarked: the run works as before, and only the run itself removes it. The run
// removes the directory before the value dies, so that no later run is at it at the
// same time.
class MarkedWorkDirectory {
 public:
  explicit MarkedWorkDirectory(const std::string& dir);

  bool is_marked() const { return mark_.is_open(); }

 private:
  FileDescriptor mark_;  // open, and locked, while marked
};

// Removes from `work_dir` the work directories of this machine's runs that are gone, as
// above. Never fails: what cannot be read or removed stays.
void remove_abandoned_work_directories(const std::string& work_dir);

}  // namespace mlworker
