// Linked into every Windows test program: an exception that nothing handles, on any
// thread, ends the program at once with the exception's code as its exit status (an
// access violation 0xC0000005), as Windows ends a program that has no debugger, and
// says so on standard error. Under Wine the unhandled exception otherwise starts Wine's
// debugger, which prints its backtraces and has been seen to end a crashed test
// program with status 0, which CTest takes for a pass.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI end_with_the_exception_code(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  char text[160];
  const int length = std::snprintf(text, sizeof text, "Unhandled exception 0x%08lx at %p on thread %lu\n",
                                   record.ExceptionCode, record.ExceptionAddress, GetCurrentThreadId());
  DWORD written = 0;
  if (length > 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
  TerminateProcess(GetCurrentProcess(), record.ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

[[maybe_unused]] const LPTOP_LEVEL_EXCEPTION_FILTER kEarlierFilter =
    SetUnhandledExceptionFilter(&end_with_the_exception_code);

}  // namespace
