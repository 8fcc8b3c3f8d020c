/*
 * Answers for the process and its machine with plain POSIX and Linux calls. The functions keep no
 * state of their own; set_environment changes the same environment that environment() copies out.
 */
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

#include "platform/process.h"

extern char** environ;

namespace mlworker::platform {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void exit_now(int status) { ::_exit(status); }

std::optional<std::string> host_name() {
  // gethostname need not terminate a name it cuts short; the last byte, zeroed and kept out of the
  // call, does.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

int cpus_in_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call counts as one CPU, so a caller can size a thread pool by the answer.
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::vector<std::string> environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::optional<std::string> machine_guid() { return std::nullopt; }

void set_environment(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "Cannot set the environment variable " + name);
  }
}

}  // namespace mlworker::platform
