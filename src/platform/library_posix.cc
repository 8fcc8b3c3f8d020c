/*
 * Wraps the dynamic loader and /proc; failures come back as an empty string or nullptr.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "platform/library.h"

namespace mlworker::platform {

std::string executable_path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  // readlink adds no terminator and cuts silently, so a result filling all 4096 bytes is treated
  // as truncated.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
  path.resize(static_cast<size_t>(n));
  return path;
}

void* open_library(const std::string& path, std::string& error) {
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    const char* load_error = ::dlerror();
    // dlerror may return null, which a std::string cannot be assigned from.
    error = load_error ? load_error : "unknown error";
  }
  return library;
}

void* library_symbol(void* library, const char* name) { return ::dlsym(library, name); }

std::string library_file_holding(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

}  // namespace mlworker::platform
