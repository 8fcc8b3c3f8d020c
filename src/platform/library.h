// Loading a library of ours at run time.
//
//   Linux    (library_posix.cc)  dlopen(RTLD_LAZY | RTLD_LOCAL) and dlsym; the running
//            executable's file from /proc/self/exe.
//   Windows  (library_win32.cc)  LoadLibraryExW with the library's own folder searched
//            for what it imports (LOAD_WITH_ALTERED_SEARCH_PATH) and GetProcAddress; the
//            executable's file from GetModuleFileNameW; the file of a loaded library
//            from dladdr (Linux) and GetModuleHandleExW with GetModuleFileNameW (Windows).
#pragma once

#include <string>

namespace mlworker::platform {

// The running executable's file, every symbolic link resolved; empty when the system
// does not say.
std::string executable_path();

// Loads the library at `path` for the rest of the process: its handle, or nullptr with
// `error` set to the loader's text.
void* open_library(const std::string& path, std::string& error);

// The address of `name` in a library open_library loaded; nullptr when it has none.
void* library_symbol(void* library, const char* name);

// The file of the loaded library (or executable) that holds `address`, a function or
// object of it; empty when the system does not say.
std::string library_file_holding(const void* address);

}  // namespace mlworker::platform
