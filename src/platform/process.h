// The process and the machine it runs on.
//
//   Linux    (process_posix.cc)  SIGPIPE ignored, _exit(2), gethostname(2),
//            sched_getaffinity(2), environ, setenv(3); no machine GUID
//            (machine_identity.h reads /etc/machine-id).
//   Windows  (process_win32.cc)  no SIGPIPE exists (a write to a closed pipe fails
//            with EPIPE already); TerminateProcess of the process itself (ExitProcess
//            would run the DLLs' detach code); GetComputerNameExW(ComputerNameDnsHostname);
//            GetProcessAffinityMask; GetCommandLineW and GetEnvironmentStringsW, read
//            as UTF-16; SetEnvironmentVariableW and _putenv_s, since a DLL with a C
//            runtime of its own reads its copy of the environment, made from the
//            process's when it loads; the registry's MachineGuid
//            (HKLM\SOFTWARE\Microsoft\Cryptography), written once per installation.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mlworker::platform {

// A write to a console nobody reads fails instead of ending the process.
void ignore_broken_pipes();

// Ends the process now with `status`, running no static destructors, no atexit
// handler and no library's unload code. Buffered output is the caller's to flush.
[[noreturn]] void exit_now(int status);

// This machine's host name; nothing when it cannot be read.
std::optional<std::string> host_name();

// How many CPUs the process may run on (its affinity), at least 1. A CPU quota the
// system sets on top of that is the caller's to read.
int cpus_in_affinity();

// The process's arguments in UTF-8: `argv` itself on Linux; on Windows the command line
// as UTF-16 (CommandLineToArgvW), since `argv` holds it in the ANSI code page.
std::vector<std::string> arguments(int argc, char** argv);

// The process's environment, each entry "NAME=value" in UTF-8, in the system's order.
std::vector<std::string> environment();

// The installation's GUID on Windows; nothing elsewhere or when it cannot be read.
std::optional<std::string> machine_guid();

// Sets the environment variable `name` to `value` in this process, for what it loads
// from now on to read. Neither may hold '='; a std::system_error when it cannot be set.
void set_environment(const std::string& name, const std::string& value);

}  // namespace mlworker::platform
