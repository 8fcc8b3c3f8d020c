// Replacing several files and directories of a directory as one step, so that no
// reader, crash or failed rename ever leaves files of two generations side by side: the
// user model directory's model_graph.pb, labels.txt, model.json, metrics.json and
// training/ are only ever right together.
//
// A replacement:
//   1. writes every new file beside its target as `.<target>.<32 hex>.staged`, flushed,
//      and copies every new directory there the same way;
//   2. keeps every earlier file as a hard link `.<target>.<32 hex>.old` (a flushed copy
//      where the file system makes no links: vfat, exFAT, many FUSE mounts), and names
//      the backup of every earlier directory (a directory cannot be linked: it is
//      renamed in step 4);
//   3. writes the record `.mlworker-replacement` (whole: written beside it, flushed,
//      renamed into place, the directory flushed), listing each entry's kind, staged
//      name, target and backup, all relative to the directory (model directories get
//      copied);
//   4. renames the staged files over their targets; for a directory, first the earlier
//      one to its backup, then the staged one into place (a directory that goes has no
//      staged copy); a rename that fails is retried;
//   5. flushes the directory, removes the record, then the backups.
// When a rename keeps failing, the record is turned around (`restore`), the backups are
// renamed back over their targets (a target that did not exist before is removed), and
// only then is the failure raised: its text says the earlier files are in place again.
//
// A process that dies after step 3 leaves the record; the next job that opens the
// directory completes the replacement before anything else (complete_interrupted_...):
// forward, renaming the staged files that are still there, or back, for a record that
// was turned around. Both are safe to repeat, so a job that dies while completing is
// completed in turn. What a dead process left before step 3 are leftovers that no
// record names: sweep_replacement_leftovers removes them.
//
// What a reader that takes no lock (a host reading model.json itself) can rely on: where
// no record stands, the directory holds the files of one generation, also in whatever
// state a kill left; where one stands, files of two generations may stand side by side
// until a job completes it. A replacement of the whole directory by one exchange of a
// staged sibling would spare such a reader the record, but not on every file system,
// and never on Windows; it would also change the directory's identity (inode, owner,
// watchers) at every export and copy every file the host keeps there. While a
// replacement runs, such a reader may still combine two generations read one after
// the other: only the shared lock keeps replacements out for the length of a read.
//
// All of this assumes the caller holds the directory's exclusive lock (directory_lock.h)
// or works without one because the file system refuses locks; without the lock, a
// rename that finds its staged file already moved into place by a job completing the
// record counts as done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/directory_lock.h"

namespace mlworker {

inline constexpr char kReplacementRecordFile[] = ".mlworker-replacement";

// The file-system calls of a replacement, one seam so that tests can fail any of them
// or stop the process between any two. Each returns 0 or an errno value.
class ReplacementFiles {
 public:
  virtual ~ReplacementFiles() = default;
  // Creates `path` (it must not exist), writes `bytes` and flushes them to disk.
  virtual int write(const std::string& path, std::string_view bytes);
  // Creates the regular file `to` (it must not exist) with the bytes of the regular file
  // `from`, and flushes them to disk.
  virtual int copy(const std::string& from, const std::string& to);
  virtual int make_directory(const std::string& path);
  // Removes `path` and, for a directory, everything below it; links are not followed.
  virtual int remove_tree(const std::string& path);
  virtual int rename(const std::string& from, const std::string& to);
  virtual int link(const std::string& existing, const std::string& new_path);
  virtual int remove(const std::string& path);
  virtual int flush_directory(const std::string& dir);

  static ReplacementFiles& system();
};

struct ReplacementOptions {
  ReplacementFiles* files = &ReplacementFiles::system();
  Waiting waiting;   // the pauses between attempts of a failing step
  int attempts = 5;  // of each rename, link and removal, 50 ms apart and doubling
};

// One file of a replacement: its name inside the directory and its new content, which
// must remain live during the replacement.
struct ReplacedFile {
  std::string name;
  std::string_view bytes;
};

// One directory of a replacement: its name inside the directory, and the directory
// whose regular files and subdirectories become its content; none (an empty `source`)
// when the earlier directory is to go.
struct ReplacedDirectory {
  std::string name;
  std::string source;
};

// Replaces the files and directories of `dir` as above. Every file's target must be a
// regular file or missing; a directory's target is replaced whatever it is. Anything
// in a source but regular files and directories is a WorkerError naming it. A failure
// before step 4 leaves every target as it was and nothing new; a failure while renaming
// leaves the earlier files in place again before it is raised, unless putting them back
// failed too, which the text says: the record then stays for the next job to complete.
void replace_files(const std::string& dir, const std::vector<ReplacedFile>& files,
                   const std::vector<ReplacedDirectory>& directories, const ReplacementOptions& options = {});
void replace_files(const std::string& dir, const std::vector<ReplacedFile>& files,
                   const ReplacementOptions& options = {});

// Refuses, with the failure replace_files would raise, a name that is not a plain file
// name or a file of `dir` that is there but is not a regular file (a link, a FIFO, a
// directory). Nothing is changed.
void check_replaceable_files(const std::string& dir, const std::vector<std::string>& names);

bool has_interrupted_replacement(const std::string& dir);

// Completes the replacement whose record `dir` holds, if any; true when there was one.
// A record that is damaged, or that cannot be completed (a read-only directory, a
// rename that keeps failing), is a WorkerError naming the record: reading on would
// combine files of two generations.
bool complete_interrupted_replacement(const std::string& dir, const ReplacementOptions& options = {});

// Whether `dir` holds staged files, directories or backups, which a replacement under
// way or a dead one left.
bool has_replacement_leftovers(const std::string& dir);

// Removes staged files and backups that a dead replacement left before writing its
// record, and the record's own leftovers. Never call it while a record exists (it then
// does nothing) or while another process may be replacing without the lock.
void sweep_replacement_leftovers(const std::string& dir);

}  // namespace mlworker
