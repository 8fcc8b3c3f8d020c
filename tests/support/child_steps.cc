#include "support/child_steps.h"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/temporary_files.h"
#include "common/work_directory.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/library.h"
#include "platform/paths.h"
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

constexpr int kEndedAfterLoading = 7;

[[noreturn]] void exit_after_loading(const std::string& mark, bool now) {
  const std::filesystem::path program = platform::path_of(platform::executable_path());
  std::string error;
  void* const library =
      platform::open_library(platform::utf8_of(program.parent_path() / MLWORKER_UNLOAD_MARK_LIBRARY), error);
  void* const tell = library ? platform::library_symbol(library, "mlworker_unload_mark") : nullptr;
  if (!tell) {
    std::fprintf(stderr, "Cannot load %s: %s\n", MLWORKER_UNLOAD_MARK_LIBRARY, error.c_str());
    platform::exit_now(8);
  }
  reinterpret_cast<void (*)(const char*)>(tell)(mark.c_str());
  if (now) platform::exit_now(kEndedAfterLoading);
  std::exit(kEndedAfterLoading);
}

[[noreturn]] void crash_on_a_thread() {
  std::thread crashing([] {
    volatile int* const nowhere = nullptr;
    *nowhere = 1;
  });
  crashing.join();
  platform::exit_now(0);
}

}  // namespace

bool run_child_step(const std::string& name, const std::string& argument) {
  if (name == "hold_lock") hold_lock(argument);
  if (name == "mark_work_directory") mark_work_directory(argument);
  if (name == "exit_now_after_loading") exit_after_loading(argument, true);
  if (name == "exit_after_loading") exit_after_loading(argument, false);
  if (name == "crash_on_a_thread") crash_on_a_thread();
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
