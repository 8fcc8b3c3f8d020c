#include "common/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/failure.h"
#include "common/random_id.h"

namespace mlworker {
namespace fs = std::filesystem;

std::string path_join(const std::string& a, const std::string& b) { return (fs::path(a) / b).string(); }

std::string read_file_bytes(const std::string& path) {
  // A directory opens as a stream that reads as empty; say what it is instead.
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) throw WorkerError("Cannot read " + path + ": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WorkerError("Cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw WorkerError("Cannot read " + path);
  return std::move(content).str();
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  const fs::path temporary = target.parent_path() / ("." + target.filename().string() + "." + random_uuid_hex() + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw WorkerError("Cannot write " + path + ": " + std::strerror(errno));
  const auto fail = [&](const char* what) {
    const int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw WorkerError(std::string("Cannot ") + what + " " + path + ": " + std::strerror(error));
  };
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("flush");
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw WorkerError("Cannot write " + path + ": " + std::strerror(error));
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw WorkerError("Cannot replace " + path + ": " + std::strerror(error));
  }
}

void ensure_dir_exists(const std::string& dir_name) {
  std::error_code error;
  if (fs::is_directory(dir_name, error)) return;
  fs::create_directories(dir_name, error);
  if (error && !fs::is_directory(dir_name)) {
    throw WorkerError("Cannot create directory " + dir_name + ": " + error.message());
  }
}

void rmtree(const std::string& path) {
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
  return fs::is_regular_file(path, ignored);
}

bool path_exists(const std::string& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace mlworker

namespace mlworker {

void move_file(const std::string& source, const std::string& target) {
  if (::rename(source.c_str(), target.c_str()) == 0) return;
  if (errno != EXDEV) throw WorkerError("Cannot move " + source + " to " + target + ": " + std::strerror(errno));
  const fs::path destination(target);
  const fs::path temporary =
      destination.parent_path() / ("." + destination.filename().string() + "." + random_uuid_hex() + ".tmp");
  std::error_code error;
  fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, error);
  if (!error) {
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    fs::rename(temporary, destination, error);
  }
  if (error) {
    fs::remove(temporary, error);
    throw WorkerError("Cannot move " + source + " to " + target + ": " + error.message());
  }
  fs::remove(source, error);
}

}  // namespace mlworker
