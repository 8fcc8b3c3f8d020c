#include "platform/process.h"

#include <windows.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace mlworker::platform {

void ignore_broken_pipes() {}

void exit_now(int status) { std::_Exit(status); }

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
