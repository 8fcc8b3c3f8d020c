/*
 * Loads libraries and finds module files through the Win32 loader, converting between the callers'
 * strings and wide ones. Both path queries end in module_file, which differs only in the module it
 * is given.
 */
#include "platform/library.h"

#include <windows.h>

#include "platform/paths.h"

namespace mlworker::platform {

namespace {

// The file `module` was loaded from (nullptr: the executable); empty when the system does not say.
std::string module_file(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    // A result that fills the buffer was cut off, so the size doubles and the call repeats: 260,
    // then 520, and so on.
    if (length < path.size()) return from_wide(path.substr(0, length));
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::string executable_path() { return module_file(nullptr); }

void* open_library(const std::string& path, std::string& error) {
  // The library's own folder is searched for the DLLs it imports (TensorFlow's beside it).
  HMODULE library = LoadLibraryExW(to_wide(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library) return reinterpret_cast<void*>(library);
  // Saved before FormatMessageW, which can set its own last error.
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // Without a system text the number is reported, as in "error 126".
  std::wstring message = length > 0 ? std::wstring(text, length) : L"error " + std::to_wstring(code);
  if (text) LocalFree(text);
  // System messages end in a full stop and a line break, which are trimmed so the text fits inside
  // a longer message.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.')) {
    message.pop_back();
  }
  error = from_wide(message);
  return nullptr;
}

void* library_symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string library_file_holding(const void* address) {
  HMODULE module = nullptr;
  // The reference count is left alone, so no FreeLibrary is owed for this handle.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return "";
  }
  return module_file(module);
}

}  // namespace mlworker::platform
