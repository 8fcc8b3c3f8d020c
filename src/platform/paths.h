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

#include <string>

namespace mlworker::platform {

// Whether the system would not keep `name` as a file of that name in a directory.
bool is_reserved_file_name(const std::string& name);

#ifdef _WIN32
std::wstring to_wide(const std::string& utf8);
std::string from_wide(const std::wstring& utf16);
#endif

}  // namespace mlworker::platform
