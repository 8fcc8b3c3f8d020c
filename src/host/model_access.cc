#include "host/model_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/console.h"
#include "common/failure.h"

#include "common/temporary_files.h"

namespace mlworker {
namespace {

using std::chrono::milliseconds;

void complete_and_sweep(const DirectoryLock& lock, const ModelAccess& access) {
  complete_interrupted_replacement(lock.dir(), access.replacement);
  // Without the lock, a staged file may be another job's, still being written.
  if (!lock.held()) return;
  sweep_replacement_leftovers(lock.dir());
  remove_stale_temporaries(lock.dir());
}

}  // namespace

ModelAccess model_access_logging_to(Console& console) {
  ModelAccess access;
  access.warn = [&console](const std::string& text) { console.warning(text); };
  return access;
}

DirectoryLock lock_model_for_writing(const std::string& dir, const ModelAccess& access) {
  DirectoryLock lock(dir, DirectoryLock::Mode::exclusive, access.writer_limit, access.warn, access.waiting);
  complete_and_sweep(lock, access);
  return lock;
}

DirectoryLock lock_model_for_reading(const std::string& dir, const ModelAccess& access) {
  const auto deadline = access.waiting.now() + access.reader_limit;
  const auto time_left = [&] {
    return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - access.waiting.now()));
  };
  DirectoryLock::Warn warn = access.warn;
  for (;;) {
    DirectoryLock shared(dir, DirectoryLock::Mode::shared, time_left(), warn, access.waiting);
    const bool held = shared.held();
    if (!has_interrupted_replacement(dir) && (!held || !has_replacement_leftovers(dir))) return shared;
    shared.release();
    // Once is enough to say the directory cannot be locked; and without locks, nothing
    // else bounds the wait for writers that keep replacing.
    if (!held) {
      warn = nullptr;
      if (time_left() == milliseconds(0)) {
        throw WorkerError(fmt::format("Timed out after {} s waiting for the replacement in {} to end",
                                      std::chrono::duration<double>(access.reader_limit).count(), dir));
      }
    }
    // What a dead writer left is completed and swept under the exclusive lock; a writer
    // that comes between the two locks is waited for, or its record completed in turn.
    DirectoryLock exclusive(dir, DirectoryLock::Mode::exclusive, time_left(), warn, access.waiting);
    complete_and_sweep(exclusive, access);
  }
}

}  // namespace mlworker
