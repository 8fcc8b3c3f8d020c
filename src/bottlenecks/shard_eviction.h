// Keeping one shard of the bottleneck store within its share of the limit by removing
// its least recently used entries (bottleneck_store.h), without ever reading the rest of
// the store. Only names of the form of an entry count or go; a temporary whose writer
// died (older than kAbandonedTemporarySeconds) goes as well; everything else is left
// alone. Links are never followed. Whoever evicts holds the shard's ledger
// (shard_ledger.h), so that no other store object adds to the shard meanwhile.
//
// What an entry takes is what it occupies on disk: its allocated blocks, or its length
// where the file system reports fewer blocks (data kept inline). Memory stays bounded
// however many files a shard holds: the directory is read as a stream, and eviction
// remembers at most kEvictionBatch candidates a round.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/files.h"

namespace mlworker::bottlenecks {

inline constexpr std::size_t kEvictionBatch = 4096;

// The bytes a file takes on disk.
std::uint64_t disk_bytes(const platform::FileStatus& file);

// The bytes the entries of the shard open at `shard_fd` take; removes abandoned
// temporaries on the way. 0 when it cannot be read.
std::uint64_t measure_shard(int shard_fd);

// Removes the oldest entries (modification time, then name) of the shard open at
// `shard_fd` until its entries take at most `share` bytes, and answers what they take
// then. Stops early, answering what is left, when entries cannot be removed. `batch`
// bounds the candidates remembered a round.
std::uint64_t fit_shard(int shard_fd, std::uint64_t share, std::size_t batch = kEvictionBatch);

}  // namespace mlworker::bottlenecks
