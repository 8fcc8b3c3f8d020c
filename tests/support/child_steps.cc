#include "support/child_steps.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/temporary_files.h"
#include "common/work_directory.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/process.h"

namespace mlworker::testing {
namespace {

[[noreturn]] void hold_lock(const std::string& path) {
  const int fd = platform::open_at(platform::kCurrentDirectory, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC);
  const bool held = fd >= 0 && platform::lock_file(fd, platform::LockMode::exclusive) == 0;
  std::fputc(held ? 'y' : 'n', stdout);
  std::fflush(stdout);
  if (!held) platform::exit_now(1);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void mark_work_directory(const std::string& dir) {
  const MarkedWorkDirectory marked(dir);
  platform::exit_now(marked.is_marked() ? 0 : 1);
}

}  // namespace

bool run_child_step(const std::string& name, const std::string& argument) {
  if (name == "hold_lock") hold_lock(argument);
  if (name == "mark_work_directory") mark_work_directory(argument);
  if (name == "remove_stale_temporaries") {
    remove_stale_temporaries(argument);
  } else if (name == "remove_abandoned_work_directories") {
    remove_abandoned_work_directories(argument);
  } else {
    return false;
  }
  return true;
}

}  // namespace mlworker::testing
