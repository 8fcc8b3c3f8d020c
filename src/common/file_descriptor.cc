#include "common/file_descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace mlworker {

bool FileDescriptor::close() { return ::close(std::exchange(fd_, -1)) == 0; }

void FileDescriptor::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

bool write_all(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

std::vector<std::string> directory_entries(int dir_fd) {
  std::vector<std::string> names;
  for_each_directory_entry(dir_fd, [&names](const char* name) { names.emplace_back(name); });
  return names;
}

bool for_each_directory_entry(int dir_fd, const std::function<void(const char* name)>& visit) {
  // A directory stream owns its descriptor and moves its position: give it its own.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* const directory = ::fdopendir(own);
  if (directory == nullptr) {
    ::close(own);
    return false;
  }
  // Closed on every way out, an exception from `visit` included.
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(directory, &::closedir);
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) visit(entry->d_name);
  }
  return true;
}

bool remove_tree_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  // Linux answers EISDIR for a directory, POSIX EPERM.
  if (errno != EISDIR && errno != EPERM) return false;
  const FileDescriptor directory(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.is_open()) return false;
  for (const std::string& entry : directory_entries(directory.get())) remove_tree_at(directory.get(), entry);
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace mlworker
