#include "support/child_program.h"

#include <windows.h>

#include <filesystem>
#include <stdexcept>

#include "platform/library.h"
#include "platform/paths.h"

namespace mlworker::testing {
namespace {

// test_child.exe in the test program's own folder.
std::wstring child_program_path() {
  const std::filesystem::path own = platform::path_of(platform::executable_path());
  return (own.parent_path() / "test_child.exe").wstring();
}

// One argument of a command line as CommandLineToArgvW reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring text = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(backslashes * 2, L'\\');
  return text + L"\"";
}

}  // namespace

ChildProgram::ChildProgram(const std::string& step, const std::string& argument, bool again) {
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherited, 0)) throw std::runtime_error("CreatePipe failed");
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  const std::wstring program = child_program_path();
  std::wstring command_line = quoted(program) + (again ? L" --again " : L" ") + quoted(platform::to_wide(step)) + L" " +
                              quoted(platform::to_wide(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION started{};
  const bool ok = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                 &startup, &started);
  CloseHandle(write_end);
  if (!ok) {
    CloseHandle(read_end);
    throw std::runtime_error("Cannot start " + platform::from_wide(program));
  }
  CloseHandle(started.hThread);
  process_ = started.hProcess;
  output_ = read_end;
}

char ChildProgram::first_byte() {
  char byte = 0;
  DWORD read = 0;
  if (!ReadFile(output_, &byte, 1, &read, nullptr) || read != 1) return 0;
  return byte;
}

unsigned long ChildProgram::wait() {
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  return code;
}

void ChildProgram::kill() {
  if (process_ == nullptr) return;
  TerminateProcess(process_, 9);
  WaitForSingleObject(process_, INFINITE);
  CloseHandle(process_);
  CloseHandle(output_);
  process_ = nullptr;
  output_ = nullptr;
}

bool ChildProgram::share_cpu_with_caller() {
  const DWORD_PTR one = DWORD_PTR{1} << GetCurrentProcessorNumber();
  return SetProcessAffinityMask(process_, one) && SetThreadAffinityMask(GetCurrentThread(), one) != 0;
}

}  // namespace mlworker::testing
