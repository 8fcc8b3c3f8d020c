#include "platform/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <system_error>

#include "platform/paths.h"

namespace mlworker::platform {

void ignore_broken_pipes() {}

void exit_now(int status) {
  // ExitProcess, which _Exit calls, ends the other threads wherever they are and then
  // runs every DLL's detach code, TensorFlow's static destructors among them: one that
  // waits for a lock a thread held when it was ended waits for ever. TerminateProcess
  // of the process itself runs nothing and does not return.
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

std::optional<std::string> host_name() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return std::nullopt;
  return from_wide(std::wstring(name, size));
}

int cpus_in_affinity() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

std::vector<std::string> arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(from_wide(wide[i]));
  LocalFree(wide);
  return args;
}

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  wchar_t* const block = GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // "=C:=C:\..." entries are the command processor's current directories, not settings.
    if (entry[0] != L'=') entries.push_back(from_wide(entry));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> machine_guid() {
  wchar_t guid[64] = {};
  DWORD size = sizeof guid;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, guid, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::string text = from_wide(guid);
  if (text.empty()) return std::nullopt;
  return text;
}

void set_environment(const std::string& name, const std::string& value) {
  if (!SetEnvironmentVariableW(to_wide(name).c_str(), to_wide(value).c_str())) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "Cannot set the environment variable " + name);
  }
  const errno_t failed = _putenv_s(name.c_str(), value.c_str());
  if (failed != 0) {
    throw std::system_error(failed, std::generic_category(), "Cannot set the environment variable " + name);
  }
}

}  // namespace mlworker::platform
