#include "host/model_replacement.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/file_error.h"
#include "common/files.h"
#include "common/random_id.h"
#include "platform/files.h"
#include "platform/flushing.h"
#include "platform/paths.h"
#include "platform/replacing.h"

namespace mlworker {
namespace fs = std::filesystem;
namespace {

// First line of a record; read_record refuses a file that starts with anything else.
constexpr char kRecordHeader[] = "mlworker replacement record 1";
constexpr char kForward[] = "forward";
constexpr char kRestore[] = "restore";
constexpr char kEnd[] = "end";
// Stands for an empty staged or backup name. It cannot be mistaken for a real one, since those
// start with a dot; the target is written as it is.
constexpr char kNone[] = "-";
constexpr char kFileEntry[] = "file";
constexpr char kDirectoryEntry[] = "directory";
// The source counts as depth 0, so directories up to 8 levels below it are copied, and one found
// deeper is refused.
constexpr int kMaxCopiedDepth = 8;
constexpr char kStagedSuffix[] = ".staged";
constexpr char kBackupSuffix[] = ".old";
constexpr std::uint64_t kMaxRecordBytes = 64 << 10;
// Must equal the length of what random_uuid_hex() returns: with another length, the sweep would
// recognise none of the names that leftover_name makes.
constexpr size_t kRandomDigits = 32;

// One file or directory of a replacement; `backup` is empty when the target did not
// exist before, `staged` when a directory goes.
struct Entry {
  bool directory = false;
  std::string staged;
  std::string target;
  std::string backup;
};

// What the record file holds, in memory. With `restore` set, completing it leads back to the
// earlier content instead of on to the new. Entries are worked through in their order in both
// directions.
struct Record {
  bool restore = false;
  std::vector<Entry> entries;
};

std::string reason(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

bool ends_with(const std::string& text, const std::string& suffix) {
  // The size is compared first, because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// `.<target>.<32 hex>.staged` or `.old`: the names this file gives, and the only ones
// the sweep removes.
bool is_replacement_leftover(const std::string& name) {
  std::string stem;
  if (ends_with(name, kStagedSuffix)) {
    // sizeof counts the terminating NUL, hence the - 1: ".staged" takes 7 characters off the name.
    stem = name.substr(0, name.size() - (sizeof(kStagedSuffix) - 1));
  } else if (ends_with(name, kBackupSuffix)) {
    stem = name.substr(0, name.size() - (sizeof(kBackupSuffix) - 1));
  } else {
    return false;
  }
  // The shortest stem is a dot, one character of target, a dot and 32 digits, 35 in all. In
  // ".a.<32 digits>" the second dot is at index 35 - 33 = 2. A target may hold dots itself, so the
  // digits are counted from the end.
  if (stem.size() < kRandomDigits + 3 || stem.front() != '.' || stem[stem.size() - kRandomDigits - 1] != '.') {
    return false;
  }
  return stem.find_first_not_of("0123456789abcdef", stem.size() - kRandomDigits) == std::string::npos;
}

// The answers of a file system that makes no hard links at all, rather than failing to
// make this one.
bool links_refused(int error_number) {
  return error_number == EPERM || error_number == EOPNOTSUPP || error_number == ENOSYS || error_number == EMLINK ||
         error_number == EXDEV;
}

// The name lies in the target's own directory, so the later rename stays within one directory; the
// random part keeps two jobs from choosing the same name.
std::string leftover_name(const std::string& target, const char* suffix) {
  return "." + target + "." + random_uuid_hex() + suffix;
}

// A name a record may hold: one plain name inside the directory that the record's
// line format can carry.
bool is_record_name(const std::string& name) {
  // Tabs and line breaks would shift the fields or lines of the record when it is read back.
  return is_plain_file_name(name) && name.find_first_of("\t\n\r") == std::string::npos;
}

// A new file `a` without an earlier one gives the line file, .a.<digits>.staged, a, - with tabs
// between the fields. The closing `end` line lets the reader notice a record that was cut short.
std::string record_text(const Record& record) {
  std::string text = std::string(kRecordHeader) + "\n" + (record.restore ? kRestore : kForward) + "\n";
  const auto field = [](const std::string& name) { return name.empty() ? std::string(kNone) : name; };
  for (const Entry& entry : record.entries) {
    text += std::string(entry.directory ? kDirectoryEntry : kFileEntry) + "\t" + field(entry.staged) + "\t" +
            entry.target + "\t" + field(entry.backup) + "\n";
  }
  return text + kEnd + "\n";
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    pieces.push_back(text.substr(start, end - start));
  }
  // The rest after the last separator is added even when empty, so n separators give n + 1 pieces.
  // A text that ends in a line break therefore ends in an empty piece, which read_record checks
  // for.
  pieces.push_back(text.substr(start));
  return pieces;
}

std::optional<Record> read_record(const std::string& dir) {
  const std::string path = path_join(dir, kReplacementRecordFile);
  platform::FileStatus status;
  if (platform::status_at(platform::kCurrentDirectory, path.c_str(), status) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_file_error("read the replacement record", path, errno);
  }
  const std::string text = read_regular_file(path, kMaxRecordBytes, "The replacement record");
  const auto damaged = [&](const std::string& why) {
    return WorkerError("The replacement record " + path + " is damaged (" + why +
                       "): the files of the directory cannot be told apart");
  };
  std::vector<std::string> lines = split(text, '\n');
  if (lines.size() < 4 || lines[0] != kRecordHeader) throw damaged("unknown format");
  if (lines.back() != "" || lines[lines.size() - 2] != kEnd) throw damaged("cut short");
  Record record;
  if (lines[1] == kRestore) {
    record.restore = true;
  } else if (lines[1] != kForward) {
    throw damaged("unknown direction");
  }
  for (size_t i = 2; i + 2 < lines.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i], '\t');
    if (fields.size() != 4 || (fields[0] != kFileEntry && fields[0] != kDirectoryEntry)) {
      throw damaged("unknown entry");
    }
    const auto name = [](const std::string& field) { return field == kNone ? "" : field; };
    Entry entry{fields[0] == kDirectoryEntry, name(fields[1]), fields[2], name(fields[3])};
    // Only a directory that goes has no staged copy.
    if (entry.staged.empty() && !entry.directory) throw damaged("a file without its new content");
    if (!is_record_name(entry.target)) throw damaged("a name that leaves the directory");
    for (const std::string* optional_name : {&entry.staged, &entry.backup}) {
      if (!optional_name->empty() && !is_record_name(*optional_name)) throw damaged("a name that leaves the directory");
    }
    record.entries.push_back(std::move(entry));
  }
  return record;
}

// The steps of one replacement or completion in `dir`.
class Replacement {
 public:
  Replacement(std::string dir, const ReplacementOptions& options) : dir_(std::move(dir)), options_(options) {}

  std::string path(const std::string& name) const { return path_join(dir_, name); }

  // Runs `step` until it succeeds or its attempts are spent; returns the last errno.
  template <typename Step>
  int attempt(Step step) const {
    // Pauses double from 50 ms: four attempts wait 50, 100 and 200 ms between them. There must be
    // at least one attempt, as with none the step does not run and 0 comes back.
    std::chrono::milliseconds pause(50);
    int error_number = 0;
    for (int i = 0; i < options_.attempts; ++i) {
      if (i > 0) {
        options_.waiting.sleep(pause);
        pause *= 2;
      }
      error_number = step();
      // ENOENT ends the attempts at once: waiting does not bring a name back, and callers often
      // read it as a step that was done before.
      if (error_number == 0 || error_number == ENOENT) return error_number;
    }
    return error_number;
  }

  int rename(const std::string& from, const std::string& to) const {
    return attempt([&] { return files().rename(path(from), path(to)); });
  }
  int remove(const std::string& name) const {
    return attempt([&] { return files().remove(path(name)); });
  }
  int remove_tree(const std::string& name) const {
    return attempt([&] { return files().remove_tree(path(name)); });
  }
  bool exists(const std::string& name) const {
    platform::FileStatus status;
    return platform::status_at(platform::kCurrentDirectory, path(name).c_str(), status) == 0;
  }

  // Step 4 for a directory up to the staged one's rename: the earlier one to its
  // backup, unless that happened before. Safe to repeat.
  int keep_earlier_directory(const Entry& entry) const {
    // A directory cannot be kept by a hard link, nor can a rename replace one that is not empty,
    // so the earlier one has to move aside first. A backup that exists shows that this has
    // happened.
    if (entry.backup.empty() || exists(entry.backup)) return 0;
    const int error_number = rename(entry.target, entry.backup);
    return error_number == ENOENT ? 0 : error_number;
  }
  // A rename or removal is sure to outlast a power failure once its directory has been flushed.
  int flush() const { return files().flush_directory(dir_); }

  // Step 2 for a file: a hard link to the earlier file, or a copy of it where the file
  // system makes no links (vfat, exFAT, many FUSE mounts). Either way the backup holds
  // the earlier bytes and the target stays in place.
  int keep_earlier_file(const std::string& target, const std::string& backup) const {
    bool refused = false;
    const int error_number = attempt([&] {
      const int link_error = files().link(path(target), path(backup));
      refused = links_refused(link_error);
      return refused ? 0 : link_error;
    });
    if (!refused) return error_number;
    const int copy_error = files().copy(path(target), path(backup));
    if (copy_error != 0) remove(backup);
    return copy_error;
  }

  // The record in place, whole, and on disk. A first record that was renamed into place
  // but could not be flushed is taken away again, if it can be: nothing was renamed
  // yet. A record turned around stays, flushed or not: renames were made, and without a
  // record nobody could tell the directory's files apart.
  int write_record(const Record& record) const {
    const std::string staged = leftover_name(kReplacementRecordFile, kStagedSuffix);
    int error_number = files().write(path(staged), record_text(record));
    if (error_number == 0) error_number = rename(staged, kReplacementRecordFile);
    if (error_number != 0) {
      remove(staged);
      return error_number;
    }
    error_number = flush();
    if (error_number != 0 && !record.restore) remove(kReplacementRecordFile);
    return error_number;
  }

  // Puts every earlier file and directory back; one that did not exist before goes.
  // Safe to repeat.
  int restore(const Record& record) const {
    for (const Entry& entry : record.entries) {
      // For a file not yet replaced, backup and target are two links to one file. Renaming one
      // onto the other then succeeds and changes nothing; the backup stays and is removed by
      // finish().
      int error_number = entry.directory        ? restore_directory(entry)
                         : entry.backup.empty() ? remove(entry.target)
                                                : rename(entry.backup, entry.target);
      if (error_number == ENOENT) error_number = 0;  // done before
      if (error_number == 0 && !entry.staged.empty()) {
        error_number = entry.directory ? remove_tree(entry.staged) : remove(entry.staged);
      }
      // A staged name that is gone was renamed into place or removed before, so ENOENT is no
      // failure here either.
      if (error_number != 0 && error_number != ENOENT) return error_number;
    }
    return 0;
  }

  // The renames of the record that are still to do. Safe to repeat.
  int roll_forward(const Record& record) const {
    for (const Entry& entry : record.entries) {
      if (entry.directory) {
        // A staged directory that is gone is in place, and the earlier one in its backup.
        if (!entry.staged.empty() && !exists(entry.staged)) continue;
        if (const int error_number = keep_earlier_directory(entry)) return error_number;
        // A directory that only goes is done once it has moved to its backup.
        if (entry.staged.empty()) continue;
      }
      // ENOENT means that this rename was done before the interruption, which is what makes a
      // second run harmless.
      const int error_number = rename(entry.staged, entry.target);
      if (error_number != 0 && error_number != ENOENT) return error_number;
    }
    return 0;
  }

  // Once the record's renames (or restores) last, the record and the backups go.
  int finish(const Record& record) const {
    // The renames are flushed before the record goes. Otherwise a power failure could keep the
    // removal and lose a rename, with nothing left to tell that the directory is mixed.
    int error_number = flush();
    if (error_number == 0) error_number = remove(kReplacementRecordFile);
    if (error_number == ENOENT) error_number = 0;
    // The removal is flushed too before the backups go, so that a record which comes back after a
    // power failure still finds them.
    if (error_number == 0) error_number = flush();
    if (error_number != 0) return error_number;
    for (const Entry& entry : record.entries) {
      // Results are not looked at: the replacement is complete, and a backup that stays is a
      // leftover for the next sweep.
      if (!entry.backup.empty()) entry.directory ? remove_tree(entry.backup) : remove(entry.backup);
    }
    return 0;
  }

  ReplacementFiles& files() const { return *options_.files; }

  // Copies the regular files and subdirectories of `source` into the new directory
  // `staged` (a path), each directory flushed once its content is.
  void copy_tree(const std::string& source, const std::string& staged, int depth) const {
    if (const int error_number = files().make_directory(staged)) throw_file_error("create", staged, error_number);
    std::error_code error;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(platform::path_of(source), error), end; !error && it != end; it.increment(error))
      entries.push_back(*it);
    if (error) throw_file_error("read", source, error);
    std::sort(entries.begin(), entries.end());
    for (const fs::directory_entry& entry : entries) {
      const std::string from = platform::utf8_of(entry.path());
      const std::string to = path_join(staged, platform::utf8_of(entry.path().filename()));
      const fs::file_type type = entry.symlink_status(error).type();
      if (type == fs::file_type::directory && depth < kMaxCopiedDepth) {
        copy_tree(from, to, depth + 1);
      } else if (type == fs::file_type::regular) {
        if (const int error_number = files().copy(from, to)) throw_file_error("copy", from, error_number);
      } else {
        throw WorkerError("Cannot copy " + from + ": it is not a regular file or a directory within " +
                          std::to_string(kMaxCopiedDepth) + " levels");
      }
    }
    if (const int error_number = files().flush_directory(staged)) throw_file_error("write", staged, error_number);
  }

 private:
  // A directory put back: the new one (or what is left of it) goes first. With no
  // backup, the earlier directory is the target still.
  int restore_directory(const Entry& entry) const {
    if (entry.backup.empty()) return remove_tree(entry.target);
    if (!exists(entry.backup)) return 0;
    const int error_number = remove_tree(entry.target);
    if (error_number != 0 && error_number != ENOENT) return error_number;
    return rename(entry.backup, entry.target);
  }

  std::string dir_;
  // Held by reference: the caller's options must outlive this object.
  const ReplacementOptions& options_;
};

void check_name(const std::string& name) {
  if (!is_record_name(name)) throw WorkerError("Cannot replace '" + name + "': not a plain file name");
}

// Whether the file `name` of `dir` is there; a WorkerError when it cannot be replaced.
bool replaceable_file_exists(const std::string& dir, const std::string& name) {
  check_name(name);
  const std::string target = path_join(dir, name);
  platform::FileStatus status;
  const bool exists = platform::status_at(platform::kCurrentDirectory, target.c_str(), status) == 0;
  if (exists && status.kind != platform::FileKind::regular)
    throw WorkerError("Cannot replace " + target + ": it is not a regular file");
  return exists;
}

struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

std::optional<FileId> file_id(const std::string& path) {
  platform::FileStatus status;
  if (platform::status_at(platform::kCurrentDirectory, path.c_str(), status) != 0) return std::nullopt;
  return FileId{status.device, status.inode};
}

}  // namespace

int ReplacementFiles::write(const std::string& path, std::string_view bytes) {
  const int fd = platform::open_at(platform::kCurrentDirectory, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t written = 0;
  while (written < bytes.size()) {
    const long long n = platform::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error_number = errno;
      platform::close(fd);
      return error_number;
    }
    written += static_cast<size_t>(n);
  }
  const int error_number = platform::flush_file(fd) == 0 ? 0 : errno;
  if (platform::close(fd) != 0 && error_number == 0) return errno;
  return error_number;
}

int ReplacementFiles::copy(const std::string& from, const std::string& to) {
  const int in = platform::open_at(platform::kCurrentDirectory, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno;
  const int out = platform::open_at(platform::kCurrentDirectory, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  if (out < 0) {
    const int error_number = errno;
    platform::close(in);
    return error_number;
  }
  int error_number = 0;
  char buffer[1 << 16];
  for (;;) {
    const long long n = platform::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) error_number = errno;
      break;
    }
    for (long long written = 0; written < n && error_number == 0;) {
      const long long w = platform::write(out, buffer + written, static_cast<size_t>(n - written));
      if (w < 0 && errno != EINTR) error_number = errno;
      if (w > 0) written += w;
    }
    if (error_number != 0) break;
  }
  platform::close(in);
  if (error_number == 0 && platform::flush_file(out) != 0) error_number = errno;
  if (platform::close(out) != 0 && error_number == 0) error_number = errno;
  return error_number;
}

int ReplacementFiles::make_directory(const std::string& path) {
  return platform::make_directory_at(platform::kCurrentDirectory, path.c_str()) == 0 ? 0 : errno;
}

int ReplacementFiles::remove_tree(const std::string& path) {
  platform::FileStatus status;
  if (platform::status_at(platform::kCurrentDirectory, path.c_str(), status) != 0) return errno;
  std::error_code error;
  fs::remove_all(platform::path_of(path), error);
  return error.value();
}

int ReplacementFiles::rename(const std::string& from, const std::string& to) {
  return platform::replace_file(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int ReplacementFiles::link(const std::string& existing, const std::string& new_path) {
  return platform::hard_link(existing.c_str(), new_path.c_str()) == 0 ? 0 : errno;
}

int ReplacementFiles::remove(const std::string& path) {
  return platform::remove_at(platform::kCurrentDirectory, path.c_str()) == 0 ? 0 : errno;
}

int ReplacementFiles::flush_directory(const std::string& dir) {
  return platform::flush_directory(dir) == 0 ? 0 : errno;
}

ReplacementFiles& ReplacementFiles::system() {
  static ReplacementFiles files;
  return files;
}

void replace_files(const std::string& dir, const std::vector<ReplacedFile>& files, const ReplacementOptions& options) {
  replace_files(dir, files, {}, options);
}

void replace_files(const std::string& dir, const std::vector<ReplacedFile>& files,
                   const std::vector<ReplacedDirectory>& directories, const ReplacementOptions& options) {
  const Replacement replacement(dir, options);
  Record record;
  std::vector<FileId> staged_ids;
  // Before the record exists, a failure removes what was made and leaves the targets
  // (a directory's backup is made only after the record).
  const auto discard = [&] {
    for (const Entry& entry : record.entries) {
      if (entry.directory) {
        if (!entry.staged.empty()) replacement.remove_tree(entry.staged);
        continue;
      }
      replacement.remove(entry.staged);
      if (!entry.backup.empty()) replacement.remove(entry.backup);
    }
  };
  try {
    for (const ReplacedFile& file : files) {
      const std::string target = replacement.path(file.name);
      const bool exists = replaceable_file_exists(dir, file.name);
      record.entries.push_back(Entry{false, leftover_name(file.name, kStagedSuffix), file.name, ""});
      const std::string staged = replacement.path(record.entries.back().staged);
      if (const int error_number = options.files->write(staged, file.bytes)) {
        throw_file_error("write", target, error_number);
      }
      staged_ids.push_back(file_id(staged).value_or(FileId{}));
      if (exists) {
        const std::string backup = leftover_name(file.name, kBackupSuffix);
        if (const int error_number = replacement.keep_earlier_file(file.name, backup)) {
          throw_file_error("keep the earlier", target, error_number);
        }
        record.entries.back().backup = backup;
      }
    }
    for (const ReplacedDirectory& directory : directories) {
      check_name(directory.name);
      const bool exists = replacement.exists(directory.name);
      if (directory.source.empty() && !exists) continue;
      record.entries.push_back(Entry{true, "", directory.name, ""});
      if (!directory.source.empty()) {
        record.entries.back().staged = leftover_name(directory.name, kStagedSuffix);
        const std::string staged = replacement.path(record.entries.back().staged);
        replacement.copy_tree(directory.source, staged, 0);
        staged_ids.push_back(file_id(staged).value_or(FileId{}));
      } else {
        staged_ids.push_back(FileId{});
      }
      if (exists) record.entries.back().backup = leftover_name(directory.name, kBackupSuffix);
    }
    if (const int error_number = replacement.write_record(record)) {
      throw_file_error("write the replacement record in", dir, error_number);
    }
  } catch (const std::exception& e) {
    discard();
    // A record that could not be taken away again is completed by the next job.
    if (has_interrupted_replacement(dir)) throw WorkerError(std::string(e.what()) + ": the next job completes it");
    throw;
  }

  for (size_t i = 0; i < record.entries.size(); ++i) {
    const Entry& entry = record.entries[i];
    int error_number = entry.directory ? replacement.keep_earlier_directory(entry) : 0;
    if (error_number == 0 && !entry.staged.empty()) {
      error_number = replacement.rename(entry.staged, entry.target);
      // Without the lock, a job completing our record may have moved it already.
      if (error_number == ENOENT && file_id(replacement.path(entry.target)) == staged_ids[i]) error_number = 0;
    }
    if (error_number == 0) continue;

    const std::string failure =
        fmt::format("Cannot replace {}: {}", replacement.path(entry.target), reason(error_number));
    // Turned around, the record makes a death while restoring end in the earlier model
    // too. If it cannot be turned, the earlier files are still put back: unless the
    // process dies on the way, that ends in the earlier model as well.
    record.restore = true;
    replacement.write_record(record);
    int restore_error = replacement.restore(record);
    if (restore_error == 0) restore_error = replacement.finish(record);
    if (restore_error != 0) {
      throw WorkerError(fmt::format("{}; putting the earlier files back failed too ({}): the next job completes it",
                                    failure, reason(restore_error)));
    }
    throw WorkerError(failure + "; the earlier files are in place again");
  }
  if (const int error_number = replacement.finish(record)) {
    // Every new file is in place; only the clean-up failed, which the next job finishes.
    throw_file_error("complete the replacement in", dir, error_number);
  }
}

void check_replaceable_files(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) replaceable_file_exists(dir, name);
}

bool has_interrupted_replacement(const std::string& dir) {
  platform::FileStatus status;
  return platform::status_at(platform::kCurrentDirectory, path_join(dir, kReplacementRecordFile).c_str(), status) == 0;
}

// Returns whether there was a record to complete. Its steps tolerate work already done, so it may
// itself be interrupted and run again.
bool complete_interrupted_replacement(const std::string& dir, const ReplacementOptions& options) {
  const std::optional<Record> record = read_record(dir);
  if (!record) return false;
  const Replacement replacement(dir, options);
  int error_number = record->restore ? replacement.restore(*record) : replacement.roll_forward(*record);
  if (error_number == 0) error_number = replacement.finish(*record);
  if (error_number != 0) {
    throw WorkerError(fmt::format("Cannot complete the interrupted replacement recorded in {}: {}",
                                  replacement.path(kReplacementRecordFile), reason(error_number)));
  }
  return true;
}

namespace {

// Calls `leftover` with each leftover of `dir` until it returns false.
template <typename Visit>
void for_each_leftover(const std::string& dir, Visit leftover) {
  std::error_code error;
  for (fs::directory_iterator it(platform::path_of(dir), error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    const fs::file_type type = it->symlink_status(ignored).type();
    if (is_replacement_leftover(platform::utf8_of(it->path().filename())) &&
        (type == fs::file_type::regular || type == fs::file_type::directory) && !leftover(it->path())) {
      return;
    }
  }
}

}  // namespace

bool has_replacement_leftovers(const std::string& dir) {
  bool found = false;
  // The assignment yields true and its negation false, so the walk stops at the first leftover.
  for_each_leftover(dir, [&](const fs::path&) { return !(found = true); });
  return found;
}

void sweep_replacement_leftovers(const std::string& dir) {
  // While a record exists, the staged files and backups it names are needed to complete it;
  // removing them would lose the content they hold.
  if (has_interrupted_replacement(dir)) return;
  for_each_leftover(dir, [](const fs::path& path) {
    std::error_code ignored;
    // A removal that fails is passed over, and the leftover remains for a later sweep to try
    // again.
    fs::remove_all(path, ignored);
    return true;
  });
}

}  // namespace mlworker
