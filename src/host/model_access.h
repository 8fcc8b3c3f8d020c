// Opening a user model directory so that its files are seen whole: every job that
// touches one first completes a replacement that a dead process left half done
// (model_replacement.h), under the directory's exclusive lock (directory_lock.h), and
// only then sweeps the leftovers that no record names. Readers then hold the lock shared
// while they read the bytes of the model's files, writers hold it alone while they merge
// and replace them. Neither holds it across an HTTP exchange or a parse of the graph.
//
// A reader waits at most 30 s for the lock, a writer at most 10 minutes; a time-out is a
// WorkerError raised before anything was read or written. Where the file system refuses
// locks, jobs go on without them and warn.
#pragma once

#include <chrono>
#include <string>

#include "host/directory_lock.h"
#include "host/model_replacement.h"

namespace mlworker {

class Console;

inline constexpr std::chrono::milliseconds kModelReaderLockLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kModelWriterLockLimit = std::chrono::minutes(10);

// How a job opens a model directory; tests inject the clock, pauses and file system.
struct ModelAccess {
  DirectoryLock::Warn warn;  // told when the job goes on without the lock
  Waiting waiting;           // of the lock
  ReplacementOptions replacement;
  std::chrono::milliseconds reader_limit = kModelReaderLockLimit;
  std::chrono::milliseconds writer_limit = kModelWriterLockLimit;
};

// The real clock and file system, with the warnings logged to `console`, which must
// remain live while the value is in use.
ModelAccess model_access_logging_to(Console& console);

// The exclusive lock of `dir`, with any interrupted replacement completed and the
// leftovers swept. Held until the value is destroyed or released.
DirectoryLock lock_model_for_writing(const std::string& dir, const ModelAccess& access);

// The shared lock of `dir`, held once no replacement is left to complete: a record or
// leftovers found under it are completed and swept under the exclusive lock first.
// Within the reader's limit in all.
DirectoryLock lock_model_for_reading(const std::string& dir, const ModelAccess& access);

}  // namespace mlworker
