#include "common/files.h"

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/file_descriptor.h"
#include "common/file_error.h"
#include "common/temporary_files.h"
#include "platform/files.h"
#include "platform/flushing.h"
#include "platform/paths.h"
#include "platform/replacing.h"

namespace mlworker {
namespace fs = std::filesystem;

namespace {

// Reads what is left of `file` into `bytes`; false, with nothing more read, once the
// whole would exceed `max_bytes`. Failures name `path`.
bool read_rest(const FileDescriptor& file, const std::string& path, std::uint64_t max_bytes, std::string& bytes) {
  char buffer[1 << 16];
  for (;;) {
    const long long n = platform::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_file_error("read", path, errno);
    }
    if (n == 0) return true;
    if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) return false;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

std::string directory_of(const std::string& path) {
  const std::string dir = platform::utf8_of(platform::path_of(path).parent_path());
  return dir.empty() ? "." : dir;
}

// A rename survives a crash only once the directory that holds it is flushed as well.
void flush_directory_of(const std::string& path) {
  const std::string dir = directory_of(path);
  if (platform::flush_directory(dir) != 0) throw_file_error("flush directory", dir, errno);
}

std::string path_join(const std::string& a, const std::string& b) {
  return platform::utf8_of(platform::path_of(a) / platform::path_of(b));
}

std::string read_file_bytes(const std::string& path) {
  // Reading a directory fails with a reason that does not say what it is; say it.
  std::error_code ignored;
  if (fs::is_directory(platform::path_of(path), ignored))
    throw WorkerError("Cannot read " + path + ": it is a directory");
  FileDescriptor file(platform::open_at(platform::kCurrentDirectory, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) throw_file_error("open", path, errno);
  std::string bytes;
  read_rest(file, path, std::string().max_size(), bytes);
  return bytes;
}

std::string read_regular_file(const std::string& path, std::uint64_t max_bytes, const std::string& what) {
  // Opened without waiting, so that a FIFO with no writer returns at once; what was
  // opened is judged by fstat, not what the name pointed to a moment before.
  FileDescriptor file(
      platform::open_at(platform::kCurrentDirectory, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) throw_file_error("open", path, errno);
  platform::FileStatus status;
  if (platform::status_of(file.get(), status) != 0) throw_file_error("read", path, errno);
  if (status.kind != platform::FileKind::regular) throw WorkerError(what + " " + path + " is not a regular file");
  const auto too_large = [&] {
    return WorkerError(fmt::format("{} {} is larger than the limit of {} bytes", what, path, max_bytes));
  };
  const std::uint64_t size = status.size;
  if (size > max_bytes) throw too_large();
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size));
  // The size announced is only a hint (files under /proc announce none, and a file can
  // grow while it is read): the limit holds for the bytes that arrive.
  if (!read_rest(file, path, max_bytes, bytes)) throw too_large();
  return bytes;
}

StagedFile::StagedFile(std::string target, const std::string& bytes, const Staging& staging)
    : target_(std::move(target)),
      temporary_(target_, staging.creation_failure.value_or(FileAction{"write", target_}),
                 staging.flush ? TemporaryFile::Lock::held : TemporaryFile::Lock::none) {
  const bool flush = staging.flush;
  if (flush) remove_stale_temporaries(directory_of(target_));
  if (staging.permissions && platform::set_permissions(temporary_.fd(), *staging.permissions) != 0) {
    throw_file_error("write", target_, errno);
  }
  if (!write_all(temporary_.fd(), bytes)) throw_file_error("write", target_, errno);
  if (flush) {
    // It stays open, and locked, until it is renamed: the flush has reported any write
    // that failed late.
    if (platform::flush_file(temporary_.fd()) != 0) throw_file_error("flush", target_, errno);
  } else if (!temporary_.close()) {
    throw_file_error("write", target_, errno);
  }
}

void StagedFile::put_in_place() {
  if (platform::replace_file(temporary_.path().c_str(), target_.c_str()) != 0) {
    throw_file_error("replace", target_, errno);
  }
  temporary_.keep();
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
  StagedFile file(path, bytes);
  file.put_in_place();
  flush_directory_of(path);
}

void write_working_file(const std::string& path, const std::string& bytes) {
  Staging unflushed;
  unflushed.flush = false;
  StagedFile(path, bytes, unflushed).put_in_place();
}

void ensure_dir_exists(const std::string& dir_name) {
  std::error_code error;
  const fs::path dir = platform::path_of(dir_name);
  if (fs::is_directory(dir, error)) return;
  fs::create_directories(dir, error);
  if (error && !fs::is_directory(dir)) throw_file_error("create directory", dir_name, error);
}

void rmtree(const std::string& text) {
  const fs::path path = platform::path_of(text);
  std::error_code ignored;
  fs::remove_all(path, ignored);
  if (!ignored) return;
  // remove_all stops at the first failure; walk the rest so that whatever can go, goes.
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ignored);
       !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    fs::remove_all(it->path(), ignored);
    ignored.clear();
  }
  fs::remove_all(path, ignored);
}

bool is_regular_file(const std::string& path) {
  std::error_code ignored;
  return fs::is_regular_file(platform::path_of(path), ignored);
}

std::uint64_t file_size(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(platform::path_of(path), error);
  if (error) throw_file_error("read the size of", path, error);
  return size;
}

bool is_directory(const std::string& path) {
  std::error_code ignored;
  return fs::is_directory(platform::path_of(path), ignored);
}

bool path_exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(platform::path_of(path), ignored);
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos && !platform::is_reserved_file_name(name);
}

bool is_plain_relative_path(const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    if (!is_plain_file_name(path.substr(start, end - start))) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

}  // namespace mlworker

namespace mlworker {

void move_file(const std::string& source, const std::string& target) {
  remove_stale_temporaries(directory_of(target));
  if (platform::replace_file(source.c_str(), target.c_str()) == 0) return;
  const int rename_error = errno;
  const std::string what = source + " to " + target;
  if (rename_error != EXDEV) throw_file_error("move", what, rename_error);
  TemporaryFile temporary(target, {"move", what});
  std::error_code error;
  fs::copy_file(platform::path_of(source), platform::path_of(temporary.path()), fs::copy_options::overwrite_existing,
                error);
  if (error) throw_file_error("move", what, error);
  if (platform::flush_file(temporary.fd()) != 0) throw_file_error("move", what, errno);
  if (platform::replace_file(temporary.path().c_str(), target.c_str()) != 0) throw_file_error("move", what, errno);
  temporary.keep();
  // The source is the only other copy: it goes only once the target's entry is on disk.
  flush_directory_of(target);
  fs::remove(platform::path_of(source), error);
}

}  // namespace mlworker
