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

namespace mlworker::platform {

// `utf8` as a std::filesystem path, and a path back in UTF-8. A path made from a plain
// std::string reads it in the ANSI code page under mingw, so every path the worker makes
// from its UTF-8 text goes through these.
inline std::filesystem::path path_of(const std::string& utf8) { return std::filesystem::u8path(utf8); }
inline std::string utf8_of(const std::filesystem::path& path) { return path.u8string(); }

// Whether the system would not keep `name` as a file of that name in a directory.
bool is_reserved_file_name(const std::string& name);

#ifdef _WIN32
std::wstring to_wide(const std::string& utf8);
std::string from_wide(const std::wstring& utf16);
#endif

}  // namespace mlworker::platform
