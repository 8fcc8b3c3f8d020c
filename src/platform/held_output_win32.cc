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

// Points descriptor 2 of the universal C runtime, when the process has loaded it, at
// `handle`: it took the held file as its standard error when it started.
void point_universal_runtime_at(HANDLE handle) {
  const HMODULE ucrt = GetModuleHandleW(L"ucrtbase.dll");
  if (!ucrt) return;
  using OpenHandle = int (*)(intptr_t, int);
  using Duplicate = int (*)(int, int);
  using Close = int (*)(int);
  const auto open_handle =
      reinterpret_cast<OpenHandle>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_open_osfhandle")));
  const auto dup2 = reinterpret_cast<Duplicate>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_dup2")));
  const auto close = reinterpret_cast<Close>(reinterpret_cast<void*>(GetProcAddress(ucrt, "_close")));
  if (!open_handle || !dup2 || !close) return;
  const HANDLE copy = duplicate(handle);
  if (copy == INVALID_HANDLE_VALUE) return;
  const int fd = open_handle(reinterpret_cast<intptr_t>(copy), 0);
  if (fd < 0) {
    CloseHandle(copy);
    return;
  }
  if (fd != 2) {
    dup2(fd, 2);
    close(fd);
  }
}

}  // namespace

struct HeldStandardError::State {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE saved_handle = INVALID_HANDLE_VALUE;
  int saved_fd = -1;
};

HeldStandardError::HeldStandardError() {
  std::fflush(stderr);
  const HANDLE file = temporary_file();
  if (file == INVALID_HANDLE_VALUE) return;
  const HANDLE for_descriptor = duplicate(file);
  const int held_fd =
      for_descriptor == INVALID_HANDLE_VALUE ? -1 : _open_osfhandle(reinterpret_cast<intptr_t>(for_descriptor), 0);
  const int saved_fd = _dup(2);
  if (held_fd < 0 || saved_fd < 0 || _dup2(held_fd, 2) != 0) {
    if (held_fd >= 0)
      _close(held_fd);
    else if (for_descriptor != INVALID_HANDLE_VALUE)
      CloseHandle(for_descriptor);
    if (saved_fd >= 0) _close(saved_fd);
    CloseHandle(file);
    return;
  }
  _close(held_fd);
  state_ = std::make_unique<State>(State{file, GetStdHandle(STD_ERROR_HANDLE), saved_fd});
  SetStdHandle(STD_ERROR_HANDLE, file);
}

HeldStandardError::~HeldStandardError() { release(); }

std::string HeldStandardError::release() {
  std::string captured;
  if (!state_) return captured;
  std::fflush(stderr);
  SetStdHandle(STD_ERROR_HANDLE, state_->saved_handle);
  _dup2(state_->saved_fd, 2);
  _close(state_->saved_fd);
  point_universal_runtime_at(state_->saved_handle);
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
