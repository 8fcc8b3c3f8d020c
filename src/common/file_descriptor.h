// Files and directories reached through open descriptors rather than paths, so that a
// name is looked up once, below a directory already open, and no link is followed
// where it must not be:
//
//   FileDescriptor           an open descriptor, closed on every way out
//   write_all                every byte of a text, however many writes it takes
//   directory_entries        the names in an open directory
//   for_each_directory_entry the same, one at a time, for directories of any size
//   remove_tree_at           a file or a whole tree below an open directory, links
//                            removed as links, never followed
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mlworker {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // Closes it now; false, with errno set, when the close reports an error (a write
  // that failed late).
  bool close();

 private:
  void reset();

  int fd_ = -1;
};

// Writes all of `bytes` to `fd`; false, with errno set, when a write fails.
bool write_all(int fd, const std::string& bytes);

// The names in the directory open at `dir_fd`, without "." and ".."; empty when it
// cannot be read. The descriptor's own position is left alone.
std::vector<std::string> directory_entries(int dir_fd);

// Calls `visit` with each name in the directory open at `dir_fd`, without "." and "..",
// holding no more than one name at a time; false when it cannot be read. Whether a
// name that `visit` adds or removes is visited is not said.
bool for_each_directory_entry(int dir_fd, const std::function<void(const char* name)>& visit);

// Removes `name` below the directory open at `dir_fd`: a file or link by unlinking it,
// a directory with everything in it. Links inside are removed, never followed, and
// each directory is opened below its parent's descriptor, so the walk cannot leave the
// tree even when a directory is swapped for a link while it runs. Whatever cannot be
// removed stays; true when nothing of `name` is left.
bool remove_tree_at(int dir_fd, const std::string& name);

}  // namespace mlworker
