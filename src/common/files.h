// File-system helpers. Failures are WorkerErrors whose text names the path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/temporary_files.h"

namespace mlworker {

// Joins path components with the platform's separator.
std::string path_join(const std::string& a, const std::string& b);

// The whole file as bytes.
std::string read_file_bytes(const std::string& path);

// The whole of a file the worker is handed but did not write, such as a user model's
// files. It must be a regular file (links are followed) of at most `max_bytes`: a FIFO,
// a device or a directory is refused without a byte read (a FIFO cannot hang the open),
// and so is a larger file, also one that grows while it is read. `what` starts the
// failure texts ("Labels file"):
//   "<what> <path> is not a regular file"
//   "<what> <path> is larger than the limit of <max_bytes> bytes"
std::string read_regular_file(const std::string& path, std::uint64_t max_bytes, const std::string& what);

// Creates or replaces `path` with `bytes`. The file appears whole or not at all: the
// bytes go to a temporary file beside it (see temporary_files.h), are flushed to disk
// and renamed over it, and the directory is flushed so that the rename lasts. A failure
// leaves no temporary file; only a failure to flush the directory comes after the new
// file is in place. Temporaries that killed processes left in the directory go first.
void write_file_atomically(const std::string& path, const std::string& bytes);

// How a StagedFile is written.
struct Staging {
  // With false the bytes are not forced to disk: see write_working_file.
  bool flush = true;
  // What a failure to create the file beside the target names; by default
  // {"write", target}.
  std::optional<FileAction> creation_failure;
  // The file's permission bits (those of a file it replaces); by default a new file's.
  std::optional<unsigned> permissions;
};

// A file written whole beside its target and flushed to disk, but not yet in its place:
// put_in_place() renames it over the target; until then the destructor removes it. Lets
// several files be written first and replaced together, so that a failure while writing
// any of them leaves every target as it was. The target's directory must remain while
// the value lives. A flushed file first clears the directory of temporaries that
// killed processes left there, and holds its own temporary's lock until it is put in
// place, so that no other process's clearing takes it.
class StagedFile {
 public:
  StagedFile(std::string target, const std::string& bytes, const Staging& staging = Staging());
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  const std::string& target() const { return target_; }
  // Renames the staged file over the target. The rename lasts only once the directory
  // is flushed (flush_directory_of).
  void put_in_place();

 private:
  std::string target_;
  TemporaryFile temporary_;
};

// The directory that holds `path`: "." for a bare name.
std::string directory_of(const std::string& path);

// Flushes the directory that holds `path`, so that renames into it survive a crash.
void flush_directory_of(const std::string& path);

// Like write_file_atomically, but nothing is flushed to disk: readers still see the file
// whole or not at all, but a crash may lose it. For the files of a run's work directory,
// which die with the run, where two flushes per file would cost more than computing it.
// Nor does it look for leftover temporaries: a run's work directory is its own.
void write_working_file(const std::string& path, const std::string& bytes);

// Creates the directory, with any missing parents, when it does not exist.
void ensure_dir_exists(const std::string& dir_name);

// Removes a tree, ignoring every failure; whatever cannot be removed stays.
void rmtree(const std::string& path);

bool is_regular_file(const std::string& path);
// The size of a file, or a WorkerError naming it.
std::uint64_t file_size(const std::string& path);
bool is_directory(const std::string& path);
bool path_exists(const std::string& path);

// A single plain name that stays inside the directory it is joined to: not empty,
// not "." or "..", without a path separator or NUL, and no name the system reserves
// (platform/paths.h: none on Linux; CON, NUL, COM1, "name.", "a:b" ... on Windows).
bool is_plain_file_name(const std::string& name);

// A relative path that stays below the directory it is joined to: one or more plain
// names (is_plain_file_name) joined by '/', such as "team/colours". An empty segment
// ("a//b", "a/", "/a"), "." or ".." anywhere is refused.
bool is_plain_relative_path(const std::string& path);

}  // namespace mlworker

namespace mlworker {

// Moves a file to `target` (replacing it). Across file systems the bytes are copied to
// a temporary file beside the target, flushed to disk and renamed over it, so the target
// never holds a partial copy; once the directory is flushed, the source is removed
// (a failure to remove it is ignored). A failure before the rename leaves the target
// untouched, the source in place and no temporary file. Temporaries that killed
// processes left beside the target go first.
void move_file(const std::string& source, const std::string& target);

}  // namespace mlworker
