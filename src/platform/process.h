// The process and the machine it runs on.
//
//   Linux    (process_posix.cc)  SIGPIPE ignored, _exit(2), gethostname(2),
//            sched_getaffinity(2).
//   Windows  (process_win32.cc)  no SIGPIPE exists (a write to a closed pipe fails
//            with EPIPE already); _exit; GetComputerNameExW(ComputerNameDnsHostname);
//            GetProcessAffinityMask.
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

}  // namespace mlworker::platform
