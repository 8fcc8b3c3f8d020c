#include "common/temporary_files.h"

#include <cerrno>
#include <filesystem>

#include "common/file_lock.h"
#include "common/random_id.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace mlworker {
namespace fs = std::filesystem;
namespace {

constexpr char kSuffix[] = ".tmp";
constexpr size_t kRandomDigits = 32;
// A sweep takes a fresh file only in the instant before its writer locks it; running
// into one again and again means something else is wrong.
constexpr int kCreationAttempts = 100;

}  // namespace

std::string temporary_path_beside(const std::string& target) {
  const fs::path path = platform::path_of(target);
  return platform::utf8_of(path.parent_path() / platform::path_of("." + platform::utf8_of(path.filename()) + "." +
                                                                  random_uuid_hex() + kSuffix));
}

bool is_temporary_name(const std::string& file_name) {
  // Read from the end, since the target's own name may hold dots.
  const size_t suffix_length = sizeof(kSuffix) - 1;
  const size_t tail_length = 1 + kRandomDigits + suffix_length;  // ".<random>.tmp"
  // The target's name (at least one character) follows the leading dot.
  if (file_name.size() < 2 + tail_length || file_name.front() != '.' ||
      file_name.compare(file_name.size() - suffix_length, suffix_length, kSuffix) != 0) {
    return false;
  }
  const size_t random_dot = file_name.size() - tail_length;
  return file_name[random_dot] == '.' && is_uuid_hex(file_name.substr(random_dot + 1, kRandomDigits));
}

TemporaryFile::TemporaryFile(const std::string& target, const FileAction& failure, Lock lock) {
  for (int attempt = 1;; ++attempt) {
    path_ = temporary_path_beside(target);
    file_ = FileDescriptor(
        platform::open_at(platform::kCurrentDirectory, path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file_.is_open()) throw_file_error(failure, errno);
    if (lock == Lock::none) return;
    switch (try_lock(file_.get())) {
      case LockAttempt::taken:
        locked_ = still_names(platform::kCurrentDirectory, path_, file_.get());
        if (locked_) return;
        break;                            // a sweep removed it before the lock was ours
      case LockAttempt::held: break;      // a sweep holds it and removes it
      case LockAttempt::refused: return;  // no locks here, so no sweep can take it either
    }
    file_.close();
    if (attempt == kCreationAttempts) throw_file_error(failure, EAGAIN);
  }
}

TemporaryFile::~TemporaryFile() {
  // Removed while still locked, so that no sweep is at it at the same time.
  if (!kept_) platform::remove_at(platform::kCurrentDirectory, path_.c_str());
}

FileDescriptor TemporaryFile::keep() {
  kept_ = true;
  return std::move(file_);
}

void remove_stale_temporaries(const std::string& dir, const std::set<std::string>& keep) {
  const FileDescriptor directory(platform::open_at(platform::kCurrentDirectory, dir.empty() ? "." : dir.c_str(),
                                                   O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.is_open()) return;
  for (const std::string& name : directory_entries(directory.get())) {
    if (!is_temporary_name(name) || keep.count(name) != 0) continue;
    const FileDescriptor file = open_to_lock(directory.get(), name);
    if (file.is_open() && try_lock(file.get()) == LockAttempt::taken &&
        still_names(directory.get(), name, file.get())) {
      platform::remove_at(directory.get(), name.c_str());
    }
  }
}

}  // namespace mlworker
