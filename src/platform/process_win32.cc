#include "platform/process.h"

#include <windows.h>

#include <cstdlib>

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

}  // namespace mlworker::platform
