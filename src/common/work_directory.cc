#include "common/work_directory.h"

#include <cerrno>

#include "common/file_error.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "common/machine_identity.h"
#include "common/random_id.h"
#include "common/temporary_files.h"
#include "platform/files.h"
#include "platform/replacing.h"

namespace mlworker {

const char kWorkDirectoryMark[] = ".mlworker-run";

namespace {

std::string mark_text(const std::string& machine) { return machine + "\n"; }

// What the mark open at `fd` says, up to a length no mark of ours reaches.
std::string read_mark(int fd) {
  char buffer[512];
  const long long n = platform::read_at(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Removes the directory `name` below `work_dir` when it is a work directory of this
// machine (`text` is its mark) whose run is gone.
void remove_if_abandoned(int work_dir, const std::string& name, const std::string& text) {
  const FileDescriptor dir(platform::open_at(work_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return;
  FileDescriptor mark = open_to_lock(dir.get(), kWorkDirectoryMark);
  if (!mark.is_open() || read_mark(mark.get()) != text) return;
  // A lock taken on a mark that another sweep removed meanwhile holds nothing.
  if (try_lock(mark.get()) != LockAttempt::taken || !still_names(dir.get(), kWorkDirectoryMark, mark.get())) return;
  bool emptied = true;
  for (const std::string& entry : directory_entries(dir.get())) {
    if (entry != kWorkDirectoryMark) emptied = remove_tree_at(dir.get(), entry) && emptied;
  }
  // The mark goes last: a directory that could not be emptied stays marked, for the
  // next run to try again. Its lock goes once its name is gone (on Windows a removed
  // file stays in its directory until its last handle is closed, and the directory
  // cannot be removed before).
  if (emptied && platform::remove_at(dir.get(), kWorkDirectoryMark) == 0) {
    mark.close();
    platform::remove_at(work_dir, name.c_str(), true);
  }
}

}  // namespace

MarkedWorkDirectory::MarkedWorkDirectory(const std::string& dir) {
  ensure_dir_exists(dir);
  const std::optional<std::string> machine = this_machine();
  if (!machine) return;
  const std::string mark_path = path_join(dir, kWorkDirectoryMark);
  const FileAction failure{"mark work directory", dir};
  TemporaryFile mark(mark_path, failure);
  if (!mark.is_locked()) return;
  if (!write_all(mark.fd(), mark_text(*machine))) throw_file_error(failure, errno);
  if (platform::replace_file(mark.path().c_str(), mark_path.c_str()) != 0) throw_file_error(failure, errno);
  mark_ = mark.keep();
}

void remove_abandoned_work_directories(const std::string& work_dir) {
  try {
    const std::optional<std::string> machine = this_machine();
    if (!machine) return;
    const FileDescriptor root(
        platform::open_at(platform::kCurrentDirectory, work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.is_open()) return;
    for (const std::string& name : directory_entries(root.get())) {
      if (is_uuid_hex(name)) remove_if_abandoned(root.get(), name, mark_text(*machine));
    }
  } catch (const std::exception&) {
    // Clearing up after other runs must never end this one.
  }
}

}  // namespace mlworker
