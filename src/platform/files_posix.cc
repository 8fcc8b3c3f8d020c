#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files.h"

namespace mlworker::platform {
namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::link;
  if (S_ISFIFO(mode)) return FileKind::fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::device;
  if (S_ISSOCK(mode)) return FileKind::socket;
  return FileKind::other;
}

void describe(const struct stat& from, FileStatus& status) {
  status.kind = kind_of(from.st_mode);
  status.size = static_cast<std::uint64_t>(from.st_size);
  status.allocated = static_cast<std::uint64_t>(from.st_blocks) * 512;
  status.block_size = static_cast<std::uint64_t>(from.st_blksize);
  status.links = static_cast<std::uint64_t>(from.st_nlink);
  status.device = static_cast<std::uint64_t>(from.st_dev);
  status.inode = static_cast<std::uint64_t>(from.st_ino);
  status.modified_seconds = from.st_mtim.tv_sec;
  status.modified_nanoseconds = from.st_mtim.tv_nsec;
  status.permissions = from.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
}

}  // namespace

int open_at(int dir_fd, const char* name, int flags, unsigned mode) {
  return ::openat(dir_fd, name, flags, static_cast<mode_t>(mode));
}

std::FILE* open_stream(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

int close(int fd) { return ::close(fd); }

long long read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

long long write(int fd, const void* bytes, std::size_t size) { return ::write(fd, bytes, size); }

long long read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  return ::pread(fd, buffer, size, static_cast<off_t>(offset));
}

long long write_at(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
  return ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
}

int truncate(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

int touch(int fd) { return ::futimens(fd, nullptr); }

int set_permissions(int fd, unsigned permissions) { return ::fchmod(fd, static_cast<mode_t>(permissions)); }

int status_at(int dir_fd, const char* name, FileStatus& status) {
  struct stat found {};
  if (::fstatat(dir_fd, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  describe(found, status);
  return 0;
}

int status_of(int fd, FileStatus& status) {
  struct stat found {};
  if (::fstat(fd, &found) != 0) return -1;
  describe(found, status);
  return 0;
}

int status_following_links(const char* path, FileStatus& status) {
  struct stat found {};
  if (::stat(path, &found) != 0) return -1;
  describe(found, status);
  return 0;
}

int read_link(const char* path, std::string& target) {
  struct stat status {};
  if (::lstat(path, &status) != 0) return -1;
  std::vector<char> buffer(static_cast<size_t>(status.st_size) + 1);
  for (;;) {
    const ssize_t length = ::readlink(path, buffer.data(), buffer.size());
    if (length < 0) return -1;
    // A link that grew since lstat fills the buffer: read it again, larger.
    if (static_cast<size_t>(length) < buffer.size()) {
      target.assign(buffer.data(), static_cast<size_t>(length));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

int make_directory_at(int dir_fd, const char* name, unsigned mode) {
  return ::mkdirat(dir_fd, name, static_cast<mode_t>(mode));
}

int remove_at(int dir_fd, const char* name, bool directory) {
  return ::unlinkat(dir_fd, name, directory ? AT_REMOVEDIR : 0);
}

int rename_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to) {
  return ::renameat(from_dir_fd, from, to_dir_fd, to);
}

int for_each_name(int dir_fd, const std::function<void(const char* name)>& visit) {
  // A directory stream owns its descriptor and moves its position: give it its own.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return -1;
  DIR* const directory = ::fdopendir(own);
  if (directory == nullptr) {
    ::close(own);
    return -1;
  }
  // Closed on every way out, an exception from `visit` included.
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(directory, &::closedir);
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) visit(entry->d_name);
  }
  return 0;
}

}  // namespace mlworker::platform
