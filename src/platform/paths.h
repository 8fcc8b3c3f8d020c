// Paths are UTF-8 inside the worker on every platform.
//
//   Linux    (paths_posix.cc)  the bytes go to the system as they are; no name is
//            reserved.
//   Windows  (paths_win32.cc)  UTF-16 at the Windows API (to_wide, from_wide). The
//            system refuses, or reads as a device, names such as CON, PRN, AUX, NUL,
//            COM1 to COM9 and LPT1 to LPT9 (with any extension, in any case), names
//            ending in a dot or a blank, and names holding ':' (a stream), '\', or one
//            of < > " | ? * or a control character: such a name never becomes a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace mlworker::platform {

// `utf8` as a std::filesystem path, and a path back in UTF-8. A path made from a plain
// std::string reads it in the ANSI code page under mingw, so every path the worker makes
// from its UTF-8 text goes through these.
inline std::filesystem::path path_of(const std::string& utf8) { return std::filesystem::u8path(utf8); }
inline std::string utf8_of(const std::filesystem::path& path) { return path.u8string(); }

// Whether the system would not keep `name` as a file of that name in a directory.
bool is_reserved_file_name(const std::string& name);

// The characters that part a path's components: '/' everywhere, and '\' on Windows too.
#ifdef _WIN32
inline constexpr char kPathSeparators[] = "/\\";
#else
inline constexpr char kPathSeparators[] = "/";
#endif

// Whether `path` names a place from a root rather than from a directory: a leading
// separator, and on Windows a drive ("C:\x", and "C:x" too, which is relative to that
// drive's current directory, not to any directory of ours).
inline bool starts_at_a_root(const std::string& path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == ':') return true;
#endif
  return !path.empty() && std::string_view(kPathSeparators).find(path[0]) != std::string_view::npos;
}

#ifdef _WIN32
std::wstring to_wide(const std::string& utf8);
std::string from_wide(const std::wstring& utf16);
#endif

}  // namespace mlworker::platform
