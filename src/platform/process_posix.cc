#include <limits.h>
#include <unistd.h>

#include <csignal>

#include "platform/process.h"

namespace mlworker::platform {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void exit_now(int status) { ::_exit(status); }

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

}  // namespace mlworker::platform
