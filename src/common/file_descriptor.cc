#include "common/file_descriptor.h"

#include <cerrno>

#include "platform/files.h"

namespace mlworker {

bool FileDescriptor::close() { return platform::close(std::exchange(fd_, -1)) == 0; }

void FileDescriptor::reset() {
  if (fd_ >= 0) platform::close(std::exchange(fd_, -1));
}

bool write_all(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const long long n = platform::write(fd, bytes.data() + written, bytes.size() - written);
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
  return platform::for_each_name(dir_fd, visit) == 0;
}

bool remove_tree_at(int dir_fd, const std::string& name) {
  if (platform::remove_at(dir_fd, name.c_str()) == 0 || errno == ENOENT) return true;
  // Linux answers EISDIR for a directory, POSIX EPERM.
  if (errno != EISDIR && errno != EPERM) return false;
  const FileDescriptor directory(
      platform::open_at(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.is_open()) return false;
  for (const std::string& entry : directory_entries(directory.get())) remove_tree_at(directory.get(), entry);
  return platform::remove_at(dir_fd, name.c_str(), true) == 0 || errno == ENOENT;
}

}  // namespace mlworker
