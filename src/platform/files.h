// Files and directories reached below an open directory, the same calls on Linux and
// Windows. Each call answers as POSIX does: a descriptor or 0 on success, -1 with errno
// set on failure, so that every failure still becomes a text in one place
// (common/file_error.h).
//
//   Linux    (files_posix.cc)  the openat family itself.
//   Windows  (files_win32.cc)  a descriptor is the C runtime's, wrapping a handle that
//            CreateFileW opened with FILE_SHARE_DELETE (so that a replacement can rename
//            over a file being read); a directory's descriptor wraps a directory handle.
//            A name below it is joined to the directory's final path (UTF-16 at the API,
//            paths.h). O_NOFOLLOW opens with FILE_FLAG_OPEN_REPARSE_POINT and refuses a
//            link or junction with ELOOP after the open, judged on the handle.
//            O_APPEND opens a handle that may only append (FILE_APPEND_DATA without
//            FILE_WRITE_DATA), so that each write lands at the end, as POSIX's does.
//
// kCurrentDirectory in place of a directory's descriptor reads `name` as a path.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#ifdef _WIN32
// Flags of open(2) that the C runtime lacks, given their POSIX meaning by files_win32.cc.
#define O_NOFOLLOW 0x01000000
#define O_DIRECTORY 0x02000000
#define O_CLOEXEC 0x04000000
#define O_NONBLOCK 0x08000000
#define O_NOCTTY 0x10000000
#endif

namespace mlworker::platform {

#ifdef _WIN32
inline constexpr int kCurrentDirectory = -100;
#else
inline constexpr int kCurrentDirectory = AT_FDCWD;
#endif

enum class FileKind { regular, directory, link, fifo, device, socket, other };

// What stat(2) says of a file, as far as the worker uses it.
struct FileStatus {
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
  // The bytes allocated on disk (blocks); Windows: the allocation size.
  std::uint64_t allocated = 0;
  // The file system's block size (st_blksize); Windows: 4096, NTFS's cluster.
  std::uint64_t block_size = 0;
  std::uint64_t links = 0;
  // Which file it is: device and inode; Windows: the volume serial and the file index.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  // The permission bits (rwx for owner, group, others).
  unsigned permissions = 0;
};

inline bool same_file(const FileStatus& a, const FileStatus& b) { return a.device == b.device && a.inode == b.inode; }

// open(2) and openat(2); `mode` applies to a file created.
int open_at(int dir_fd, const char* name, int flags, unsigned mode = 0644);
// fopen(3) of a UTF-8 path; nullptr with errno set when it cannot be opened. On Windows
// _wfopen: the C runtime's fopen reads a path in the ANSI code page.
std::FILE* open_stream(const std::string& path, const char* mode);
int close(int fd);
// read(2), write(2), pread(2), pwrite(2), ftruncate(2).
long long read(int fd, void* buffer, std::size_t size);
long long write(int fd, const void* bytes, std::size_t size);
long long read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset);
long long write_at(int fd, const void* bytes, std::size_t size, std::uint64_t offset);
int truncate(int fd, std::uint64_t size);
// Sets the file's modification time to now (futimens(fd, nullptr)).
int touch(int fd);
// Sets the permission bits of the open file (fchmod); Windows keeps only the
// owner's write bit, as the read-only attribute.
int set_permissions(int fd, unsigned permissions);

// fstatat(AT_SYMLINK_NOFOLLOW): a link is described, not followed.
int status_at(int dir_fd, const char* name, FileStatus& status);
// fstat(2).
int status_of(int fd, FileStatus& status);
// stat(2): links followed.
int status_following_links(const char* path, FileStatus& status);
// readlink(2) into `target`.
int read_link(const char* path, std::string& target);

// mkdirat(2), unlinkat(2) (`directory` for AT_REMOVEDIR), renameat(2) within one
// directory's descriptor pair. A rename replaces a file that stands at `to`.
int make_directory_at(int dir_fd, const char* name, unsigned mode = 0755);
int remove_at(int dir_fd, const char* name, bool directory = false);
int rename_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to);

// Calls `visit` with each name in the directory open at `dir_fd`, without "." and "..";
// -1 with errno set when it cannot be read. The descriptor's position is left alone.
int for_each_name(int dir_fd, const std::function<void(const char* name)>& visit);

}  // namespace mlworker::platform
