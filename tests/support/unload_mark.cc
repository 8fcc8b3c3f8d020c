// A library that leaves a mark when it is unloaded: its unload code (an ELF destructor,
// DllMain's DLL_PROCESS_DETACH on Windows) creates the file it was told of. Loaded by a
// test's child process (support/child_steps.h) to tell whether the process's end ran the
// libraries' unload code.
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#define MLWORKER_UNLOAD_MARK_EXPORT __declspec(dllexport)
#else
#define MLWORKER_UNLOAD_MARK_EXPORT __attribute__((visibility("default")))
#endif

namespace {

char mark_path[4096];

void leave_mark() {
  if (mark_path[0] == '\0') return;
#ifdef _WIN32
  // Only kernel32 in a DllMain: the C runtime may be gone already.
  const HANDLE file = CreateFileA(mark_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
#else
  if (std::FILE* file = std::fopen(mark_path, "w")) std::fclose(file);
#endif
}

#ifndef _WIN32
__attribute__((destructor)) void on_unload() { leave_mark(); }
#endif

}  // namespace

// The file to create when the library is unloaded.
extern "C" MLWORKER_UNLOAD_MARK_EXPORT void mlworker_unload_mark(const char* path) {
  std::strncpy(mark_path, path, sizeof mark_path - 1);
}

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) leave_mark();
  return TRUE;
}
#endif
