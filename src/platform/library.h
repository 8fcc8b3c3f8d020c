// Loading a library of ours at run time.
//
//   Linux    (library_posix.cc)  dlopen(RTLD_LAZY | RTLD_LOCAL) and dlsym; the running
//            executable's file from /proc/self/exe.
//   Windows  (library_win32.cc)  LoadLibraryExW with the library's own folder searched
//            for what it imports (LOAD_WITH_ALTERED_SEARCH_PATH) and GetProcAddress; the
//            executable's file from GetModuleFileNameW.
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

}  // namespace mlworker::platform
