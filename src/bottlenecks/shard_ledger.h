// The account a shard of the bottleneck store keeps of itself, and the lock that makes
// it hold with several writers at once: the file `.evicting` in the shard. A store object
// holds its exclusive flock(2) lock (common/file_lock.h), taken without waiting, while it
// changes the shard: fitting an entry in, evicting. The file records what the shard's
// entries take on disk as its last holder left them, so a holder knows without reading
// the shard whether one more entry stays within the share, and no writer adds to a shard
// on a count that another has made stale.
//
//   record    "MLWSHRD1" and the bytes as 8 bytes, host byte order; anything else (an
//             empty file, as older workers leave it) is no record.
//
// A record can be too high by what left the shard without the lock (a reader removing a
// damaged entry, a person), which only brings the next measurement sooner, and too low by
// what came without it: entries of older workers, which take the lock only to evict. A
// holder records before it renames an entry in, so a crash between leaves it high.
//
// Where the lock cannot be had, because the file system refuses locks or something that
// is no file holds the name, the ledger excludes no one and keeps no record: its holder
// measures the shard whenever it writes.
#pragma once

#include <cstdint>
#include <optional>

#include "common/file_descriptor.h"

namespace mlworker::bottlenecks {

// The name of the ledger within its shard; older workers lock it while they evict.
inline constexpr char kLedgerName[] = ".evicting";

class ShardLedger {
 public:
  // The ledger of the shard open at `shard_fd` (made when missing), held until the value
  // is destroyed; nullopt when another store object, of this process or another, holds it
  // now. The shard's descriptor must stay open while the ledger is held.
  static std::optional<ShardLedger> hold(int shard_fd);

  // What the shard's entries take on disk by the record; nullopt when there is none.
  std::optional<std::uint64_t> recorded() const { return recorded_; }

  // Records that the shard's entries take `bytes`, for its next holder.
  void record(std::uint64_t bytes);

 private:
  ShardLedger(FileDescriptor file, std::optional<std::uint64_t> recorded, bool exact_length);

  FileDescriptor file_;  // holds the lock; not open where the lock cannot be had
  bool keeps_record_;
  std::optional<std::uint64_t> recorded_;
  bool exact_length_;  // the file is as long as a record
};

}  // namespace mlworker::bottlenecks
