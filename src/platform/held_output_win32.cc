#include "platform/held_output.h"

#include <io.h>
#include <windows.h>

#include <cstdio>

namespace mlworker::platform {
namespace {

// A file of its own, gone when its last handle closes.
HANDLE temporary_file() {
  wchar_t dir[MAX_PATH + 1] = {};
  wchar_t path[MAX_PATH + 1] = {};
  if (GetTempPathW(MAX_PATH, dir) == 0 || GetTempFileNameW(dir, L"mlw", 0, path) == 0) return INVALID_HANDLE_VALUE;
  return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

HANDLE duplicate(HANDLE handle) {
  HANDLE copy = INVALID_HANDLE_VALUE;
  const HANDLE process = GetCurrentProcess();
  return DuplicateHandle(process, handle, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS) ? copy
                                                                                           : INVALID_HANDLE_VALUE;
}

// Descriptor 2 of the universal C runtime, which keeps a descriptor table apart from
// msvcrt's: it takes its standard error from the process's standard handle when it
// starts, so a hold must point it at the held file when it is already loaded and back at
// the real standard error when it was loaded meanwhile.
class UniversalRuntime {
 public:
  // Nothing is done when the process has not loaded the runtime.
  UniversalRuntime() {
    const HMODULE ucrt = GetModuleHandleW(L"ucrtbase.dll");
    if (!ucrt) return;
    open_handle_ = reinterpret_cast<OpenHandle>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_open_osfhandle")));
    handle_of_ = reinterpret_cast<HandleOf>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_get_osfhandle")));
    dup2_ = reinterpret_cast<Duplicate>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_dup2")));
    close_ = reinterpret_cast<Close>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_close")));
  }

  bool loaded() const { return open_handle_ && handle_of_ && dup2_ && close_; }

  // Whether the runtime's descriptor 2 is `handle` itself (the runtime then closes it
  // when that descriptor is pointed elsewhere).
  bool standard_error_is(HANDLE handle) const { return loaded() && reinterpret_cast<HANDLE>(handle_of_(2)) == handle; }

  // Points the runtime's descriptor 2 at a copy of `handle`.
  void point_standard_error_at(HANDLE handle) const {
    if (!loaded()) return;
    const HANDLE copy = duplicate(handle);
    if (copy == INVALID_HANDLE_VALUE) return;
    const int fd = open_handle_(reinterpret_cast<intptr_t>(copy), 0);
    if (fd < 0) {
      CloseHandle(copy);
      return;
    }
    if (fd != 2) {
      dup2_(fd, 2);
      close_(fd);
    }
  }

 private:
  using OpenHandle = int (*)(intptr_t, int);
  using HandleOf = intptr_t (*)(int);
  using Duplicate = int (*)(int, int);
  using Close = int (*)(int);
  OpenHandle open_handle_ = nullptr;
  HandleOf handle_of_ = nullptr;
  Duplicate dup2_ = nullptr;
  Close close_ = nullptr;
};

}  // namespace

struct HeldStandardError::State {
  HANDLE file = INVALID_HANDLE_VALUE;             // read back by release()
  HANDLE standard_handle = INVALID_HANDLE_VALUE;  // a copy of it, the process's standard error meanwhile
  HANDLE saved_handle = INVALID_HANDLE_VALUE;
  int saved_fd = -1;
};

HeldStandardError::HeldStandardError() {
  std::fflush(stderr);
  const HANDLE file = temporary_file();
  if (file == INVALID_HANDLE_VALUE) return;
  const HANDLE standard_handle = duplicate(file);
  const HANDLE for_descriptor = duplicate(file);
  const int held_fd =
      for_descriptor == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(for_descriptor), 0);
  // Read first: a C runtime's _dup2 onto descriptor 2 sets the process's standard handle too.
  const HANDLE saved_handle = GetStdHandle(STD_ERROR_HANDLE);
  const int saved_fd = _dup(2);
  if (standard_handle == INVALID_HANDLE_VALUE || held_fd < 0 || saved_fd < 0 || _dup2(held_fd, 2) != 0) {
    if (held_fd >= 0)
      _close(held_fd);
    else if (for_descriptor != INVALID_HANDLE_VALUE)
      CloseHandle(for_descriptor);
    if (saved_fd >= 0) _close(saved_fd);
    if (standard_handle != INVALID_HANDLE_VALUE) CloseHandle(standard_handle);
    CloseHandle(file);
    return;
  }
  _close(held_fd);
  state_ = std::make_unique<State>(State{file, standard_handle, saved_handle, saved_fd});
  // A universal C runtime loaded before has its standard error already.
  UniversalRuntime().point_standard_error_at(file);
  SetStdHandle(STD_ERROR_HANDLE, standard_handle);
}

HeldStandardError::~HeldStandardError() { release(); }

std::string HeldStandardError::release() {
  std::string captured;
  if (!state_) return captured;
  std::fflush(stderr);
  _dup2(state_->saved_fd, 2);
  _close(state_->saved_fd);
  // A universal C runtime that started during the hold may have taken the standard
  // handle itself as its descriptor 2 (Microsoft's does; Wine's takes a copy), and then
  // closes it when that descriptor is pointed back.
  const UniversalRuntime runtime;
  const bool runtime_owns_handle = runtime.standard_error_is(state_->standard_handle);
  runtime.point_standard_error_at(state_->saved_handle);
  if (!runtime_owns_handle) CloseHandle(state_->standard_handle);
  SetStdHandle(STD_ERROR_HANDLE, state_->saved_handle);
  LARGE_INTEGER start{};
  if (SetFilePointerEx(state_->file, start, nullptr, FILE_BEGIN)) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(state_->file, buffer, sizeof buffer, &n, nullptr) && n > 0) captured.append(buffer, n);
  }
  CloseHandle(state_->file);
  state_.reset();
  return captured;
}

}  // namespace mlworker::platform
