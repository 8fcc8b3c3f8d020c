// Preloaded (LD_PRELOAD) into a worker under test, it ends the process with SIGKILL at a
// chosen rename, as a crash or `kill -9` would: no destructor, no clean-up runs.
//
//   MLWORKER_KILL_RENAMES_IN   only renames whose target path starts with this count
//   MLWORKER_KILL_AT_RENAME    the number of the rename, counting from 1
//   MLWORKER_KILL_WHEN         "before" the rename happens, or "after" it (the default)
#include <dlfcn.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>

namespace {

using Rename = int (*)(const char*, const char*);

bool counts(const char* to) {
  const char* dir = std::getenv("MLWORKER_KILL_RENAMES_IN");
  return dir != nullptr && std::strncmp(to, dir, std::strlen(dir)) == 0;
}

bool is_the_one() {
  static int renames = 0;
  const char* at = std::getenv("MLWORKER_KILL_AT_RENAME");
  return at != nullptr && ++renames == std::atoi(at);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const char* when = std::getenv("MLWORKER_KILL_WHEN");
  const bool before = when != nullptr && std::strcmp(when, "before") == 0;
  const bool kill = counts(to) && is_the_one();
  if (kill && before) ::raise(SIGKILL);
  const int result = real(from, to);
  if (kill) ::raise(SIGKILL);
  return result;
}
