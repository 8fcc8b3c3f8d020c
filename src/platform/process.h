// The process and the machine it runs on.
//
//   Linux    (process_posix.cc)  SIGPIPE ignored, _exit(2), gethostname(2),
//            sched_getaffinity(2), setenv(3).
//   Windows  (process_win32.cc)  no SIGPIPE exists (a write to a closed pipe fails
//            with EPIPE already); _exit; GetComputerNameExW(ComputerNameDnsHostname);
//            GetProcessAffinityMask; SetEnvironmentVariableW and _putenv_s, since a
//            DLL with a C runtime of its own reads its copy of the environment, made
//            from the process's when it loads.
#pragma once

#include <optional>
#include <string>

namespace mlworker::platform {

// A write to a console nobody reads fails instead of ending the process.
void ignore_broken_pipes();

// Ends the process now with `status`, running no static destructors.
[[noreturn]] void exit_now(int status);

// This machine's host name; nothing when it cannot be read.
std::optional<std::string> host_name();

// How many CPUs the process may run on (its affinity), at least 1. A CPU quota the
// system sets on top of that is the caller's to read.
int cpus_in_affinity();

// Sets the environment variable `name` to `value` in this process, for what it loads
// from now on to read. Neither may hold '='; a std::system_error when it cannot be set.
void set_environment(const std::string& name, const std::string& value);

}  // namespace mlworker::platform
