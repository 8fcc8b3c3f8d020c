/*
 * Gives POSIX-style file calls on top of Win32 handles. A directory descriptor and a name are
 * joined into one wide path, CreateFileW opens it, and the handle is wrapped in a C runtime
 * descriptor that later calls turn back into a handle. The status functions and open_at's check of
 * what it opened share describe, so they agree on what counts as a link or a directory. Where a
 * Win32 error code is too coarse for POSIX callers, a second look at the path's attributes picks
 * the errno.
 */
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/windows_support.h"

namespace mlworker::platform {
namespace {

// Lets others read, write, rename or delete a file while it is open here, as POSIX does; a
// narrower mode would make their opens fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100-nanosecond intervals between 1601 and 1970.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

// Owns one handle for a scope. A copy would close the same handle twice, so keep it as a local and
// do not pass it by value.
struct CloseHandleOnExit {
  HANDLE handle;
  ~CloseHandleOnExit() {
    // CreateFileW and ReOpenFile report failure as INVALID_HANDLE_VALUE, not null, so that is the
    // value that means nothing to close.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

// Opens `path` for its attributes; with `follow` false, a link or junction itself.
HANDLE open_for_status(const std::wstring& path, bool follow) {
  // Without FILE_FLAG_BACKUP_SEMANTICS CreateFileW refuses directories. FILE_READ_ATTRIBUTES asks
  // for no access to the contents.
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Fills `status` from an open handle, which stays the caller's, so the answer concerns the opened
// object even if its path has since been renamed.
int describe(HANDLE handle, FileStatus& status) {
  BY_HANDLE_FILE_INFORMATION info{};
  const DWORD type = GetFileType(handle);
  // Consoles and pipes have no file information to query, so they are answered before
  // GetFileInformationByHandle, with the other fields at their defaults.
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    status = FileStatus{};
    status.kind = type == FILE_TYPE_CHAR ? FileKind::device : FileKind::fifo;
    return 0;
  }
  if (!GetFileInformationByHandle(handle, &info)) return failed_with_last_error();
  FILE_STANDARD_INFO standard{};
  const bool has_standard = GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard);
  // The reparse bit is tested first because a junction or directory link carries the directory bit
  // too and would otherwise count as a directory.
  status.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? FileKind::link
                : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? FileKind::directory
                                                                            : FileKind::regular;
  status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // The allocation size is optional: when that query fails, the length stands in for it and the
  // call still succeeds.
  status.allocated = has_standard ? static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) : status.size;
  status.block_size = 4096;
  status.links = info.nNumberOfLinks;
  status.device = info.dwVolumeSerialNumber;
  status.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                info.ftLastWriteTime.dwLowDateTime) -
      kUnixEpochTicks;
  // Ticks are 100 ns each: 12345678 ticks after the Unix epoch give 1 second and 2345678 * 100 =
  // 234567800 nanoseconds.
  status.modified_seconds = ticks / 10000000;
  status.modified_nanoseconds = ticks % 10000000 * 100;
  const bool read_only = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // Permissions are made up from the read-only attribute alone: a writable file gives 0666, a
  // read-only directory 0444 | 0111 = 0555.
  status.permissions = (read_only ? 0444u : 0666u) | (status.kind == FileKind::directory ? 0111u : 0u);
  return 0;
}

int status_of_wide(const std::wstring& path, bool follow, FileStatus& status) {
  const CloseHandleOnExit file{open_for_status(path, follow)};
  if (file.handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
  return describe(file.handle, status);
}

// Where a positioned read or write starts.
OVERLAPPED at_offset(std::uint64_t offset) {
  // Splits the 64-bit offset into two halves: 0x100000005 becomes Offset 5 and OffsetHigh 1. The
  // event handle stays null from the initialiser.
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(offset);
  place.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return place;
}

// The reparse data of a symbolic link or a junction, as FSCTL_GET_REPARSE_POINT gives it.
struct ReparseData {
  // These 16 bytes are common to both kinds of link. The offsets and lengths count bytes, not
  // characters, and the offsets start at the path buffer that follows.
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

}  // namespace

// Opens in three stages: translate the flags, open, then check what was opened. The handle belongs
// to this function until _open_osfhandle succeeds, so each earlier failure has to close it.
int open_at(int dir_fd, const char* name, int flags, unsigned mode) {
  std::wstring path;
  if (!wide_path_below(dir_fd, name, path)) return -1;
  const int access_mode = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  // O_APPEND: a handle that may append but not write in place, whose every write Windows
  // puts at the file's end, as one step.
  const DWORD writing =
      (flags & O_APPEND) != 0 ? FILE_GENERIC_WRITE & ~static_cast<DWORD>(FILE_WRITE_DATA) : GENERIC_WRITE;
  DWORD access = access_mode == O_WRONLY ? writing : access_mode == O_RDWR ? GENERIC_READ | writing : GENERIC_READ;
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  const bool truncate_it = (flags & O_TRUNC) != 0;
  // The order matters: O_CREAT with O_EXCL wins over O_TRUNC, so an existing file is refused
  // rather than emptied. O_EXCL without O_CREAT has no effect here.
  const DWORD disposition = create && exclusive     ? CREATE_NEW
                            : create && truncate_it ? CREATE_ALWAYS
                            : create                ? OPEN_ALWAYS
                            : truncate_it           ? TRUNCATE_EXISTING
                                                    : OPEN_EXISTING;
  // Needed for directories to open at all; callers use directory descriptors as the base for
  // names.
  DWORD options = FILE_FLAG_BACKUP_SEMANTICS;
  if ((flags & O_NOFOLLOW) != 0) options |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Only the owner's write bit of `mode` counts, and only when creating: 0444 makes a read-only
  // file, 0666 a normal one.
  const DWORD attributes = (mode & 0200) == 0 && create ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  HANDLE handle = CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, options | attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    // Taken before GetFileAttributesW, which may replace the thread's last error.
    const DWORD error = GetLastError();
    // A directory cannot be opened for writing: say so as POSIX does.
    const DWORD found = GetFileAttributesW(path.c_str());
    errno = error == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES &&
                    (found & FILE_ATTRIBUTE_DIRECTORY) != 0 && access != GENERIC_READ
                ? EISDIR
                : errno_of(error);
    return -1;
  }
  FileStatus status;
  if (describe(handle, status) != 0) {
    CloseHandle(handle);
    return -1;
  }
  // O_NOFOLLOW is judged on what was opened, so a link put there meanwhile is refused too.
  const int refusal = (flags & O_NOFOLLOW) != 0 && status.kind == FileKind::link         ? ELOOP
                      : (flags & O_DIRECTORY) != 0 && status.kind != FileKind::directory ? ENOTDIR
                      : (flags & O_DIRECTORY) == 0 && status.kind == FileKind::directory && access != GENERIC_READ
                          ? EISDIR
                          : 0;
  if (refusal != 0) {
    // Closed before errno is set, so that nothing in between can change the reported value.
    CloseHandle(handle);
    errno = refusal;
    return -1;
  }
  // From here the descriptor owns the handle: closing the descriptor closes both, and CloseHandle
  // must not be called on it as well.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), access_mode == O_RDONLY ? _O_RDONLY : 0);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::FILE* open_stream(const std::string& path, const char* mode) {
  return _wfopen(to_wide(path).c_str(), to_wide(mode).c_str());
}

int close(int fd) { return _close(fd); }

long long read(int fd, void* buffer, std::size_t size) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  DWORD got = 0;
  // ReadFile counts in 32 bits, so one call asks for at most INT_MAX bytes: a 3 GiB request reads
  // 2147483647 at most, and the caller loops for the rest.
  if (!ReadFile(handle, buffer, static_cast<DWORD>(size < INT_MAX ? size : INT_MAX), &got, nullptr)) {
    // A pipe whose writing end has closed fails with this error; POSIX readers expect 0, the end
    // of the data.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : failed_with_last_error();
  }
  return got;
}

// May write less than `size`, since a call is capped at INT_MAX bytes; the returned count says how
// far it got.
long long write(int fd, const void* bytes, std::size_t size) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  DWORD written = 0;
  if (!WriteFile(handle, bytes, static_cast<DWORD>(size < INT_MAX ? size : INT_MAX), &written, nullptr)) {
    return failed_with_last_error();
  }
  return written;
}

long long read_at(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED place = at_offset(offset);
  DWORD got = 0;
  if (!ReadFile(handle, buffer, static_cast<DWORD>(size < INT_MAX ? size : INT_MAX), &got, &place)) {
    // With an explicit offset, a read starting at or past the end fails with ERROR_HANDLE_EOF
    // instead of giving zero bytes, so it is turned into 0.
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : failed_with_last_error();
  }
  return got;
}

long long write_at(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED place = at_offset(offset);
  DWORD written = 0;
  if (!WriteFile(handle, bytes, static_cast<DWORD>(size < INT_MAX ? size : INT_MAX), &written, &place)) {
    return failed_with_last_error();
  }
  return written;
}

int truncate(int fd, std::uint64_t size) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // Sets the length directly, shorter or longer, without moving the file position as SetEndOfFile
  // would require.
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end) ? 0 : failed_with_last_error();
}

int touch(int fd) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  // A file opened for reading may not change its times; a handle of its own may.
  const CloseHandleOnExit writable{ReOpenFile(handle, FILE_WRITE_ATTRIBUTES, kShareAll, 0)};
  if (writable.handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  // The two nulls leave the creation and access times as they are; only the last write time
  // changes.
  return SetFileTime(writable.handle, nullptr, nullptr, &now) ? 0 : failed_with_last_error();
}

int set_permissions(int fd, unsigned permissions) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  FILE_BASIC_INFO basic{};
  // The structure also carries the file's times, so it is read first and written back with only
  // the attributes changed.
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) return failed_with_last_error();
  basic.FileAttributes = (permissions & 0200) == 0
                             ? (basic.FileAttributes | FILE_ATTRIBUTE_READONLY)
                             : (basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  // Zero attributes mean "leave unchanged" to Windows. A file whose sole attribute was read-only
  // comes to 0 once that is cleared, and would stay read-only without this.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) ? 0 : failed_with_last_error();
}

int status_at(int dir_fd, const char* name, FileStatus& status) {
  std::wstring path;
  if (!wide_path_below(dir_fd, name, path)) return -1;
  // Does not follow a link in the last component, as lstat does; status_following_links is the
  // counterpart that does.
  return status_of_wide(path, false, status);
}

int status_of(int fd, FileStatus& status) {
  const HANDLE handle = handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  return describe(handle, status);
}

int status_following_links(const char* path, FileStatus& status) { return status_of_wide(to_wide(path), true, status); }

// Opens the link itself, fetches its raw reparse data and extracts the print name, the readable
// form of the target. `target` is left untouched on failure.
int read_link(const char* path, std::string& target) {
  const CloseHandleOnExit link{CreateFileW(to_wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr)};
  if (link.handle == INVALID_HANDLE_VALUE) return failed_with_last_error();
  std::vector<unsigned char> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!DeviceIoControl(link.handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &got, nullptr)) {
    return failed_with_last_error();
  }
  ReparseData data{};
  if (got < sizeof data) {
    errno = EINVAL;
    return -1;
  }
  // Copied out rather than cast, because the buffer is plain bytes and not a ReparseData object.
  std::memcpy(&data, buffer.data(), sizeof data);
  // A symbolic link's path buffer follows a flags word that a junction's lacks.
  std::size_t names = sizeof data;
  if (data.tag == IO_REPARSE_TAG_SYMLINK) {
    // For a symbolic link the names start at byte 16 + 4 = 20, for a junction at 16.
    names += sizeof(ULONG);
  } else if (data.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    errno = EINVAL;
    return -1;
  }
  const std::size_t start = names + data.print_offset;
  // The offset and length come from the stored data, so they are checked against the bytes
  // received before copying. Both are 16-bit, so the sum cannot overflow.
  if (start + data.print_length > got) {
    errno = EINVAL;
    return -1;
  }
  std::wstring printed(data.print_length / sizeof(wchar_t), L'\0');
  std::memcpy(printed.data(), buffer.data() + start, data.print_length);
  target = from_wide(printed);
  return 0;
}

// The mode argument is ignored; the new directory takes its security from its parent.
int make_directory_at(int dir_fd, const char* name, unsigned) {
  std::wstring path;
  if (!wide_path_below(dir_fd, name, path)) return -1;
  return CreateDirectoryW(path.c_str(), nullptr) ? 0 : failed_with_last_error();
}

// With `directory` set, removes an empty directory; otherwise a file or a link. The attributes are
// consulted only after DeleteFileW has failed.
int remove_at(int dir_fd, const char* name, bool directory) {
  std::wstring path;
  if (!wide_path_below(dir_fd, name, path)) return -1;
  if (directory) return RemoveDirectoryW(path.c_str()) ? 0 : failed_with_last_error();
  if (DeleteFileW(path.c_str())) return 0;
  const DWORD error = GetLastError();
  const DWORD found = GetFileAttributesW(path.c_str());
  // A link to a directory is a directory entry of its own: removed as such, not followed.
  if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if ((found & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return RemoveDirectoryW(path.c_str()) ? 0 : failed_with_last_error();
    errno = EISDIR;
    return -1;
  }
  errno = errno_of(error);
  return -1;
}

int rename_at(int from_dir_fd, const char* from, int to_dir_fd, const char* to) {
  std::wstring source;
  std::wstring target;
  if (!wide_path_below(from_dir_fd, from, source) || !wide_path_below(to_dir_fd, to, target)) return -1;
  // Replaces an existing target file. The write-through flag is what flush_directory on Windows
  // relies on when it does nothing.
  if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  const DWORD error = GetLastError();
  const DWORD found = GetFileAttributesW(target.c_str());
  errno = error == ERROR_ACCESS_DENIED && found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0
              ? EISDIR
              : errno_of(error);
  return -1;
}

// Calls `visit` once per entry, without "." and "..". The name pointer is valid only during that
// call, so a visitor that keeps it must copy the text.
int for_each_name(int dir_fd, const std::function<void(const char* name)>& visit) {
  std::wstring pattern;
  if (!wide_path_below(dir_fd, "*", pattern)) return -1;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return failed_with_last_error();
  // Closed on every way out, an exception from `visit` included.
  const std::unique_ptr<void, BOOL (*)(HANDLE)> closing(search, &FindClose);
  // FindFirstFileExW has already filled in the first entry, so it is visited before asking for the
  // next.
  do {
    const std::string name = from_wide(found.cFileName);
    if (name != "." && name != "..") visit(name.c_str());
  } while (FindNextFileW(search, &found));
  return 0;
}

}  // namespace mlworker::platform
