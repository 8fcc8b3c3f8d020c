// Keeping one shard of the bottleneck store within its share of the limit by removing
// its least recently used entries (bottleneck_store.h), without ever reading the rest of
// the store. Only names of the form of an entry count or go; a temporary whose writer
// died (older than kAbandonedTemporarySeconds) goes as well; everything else is left
// alone. Links are never followed.
//
// What an entry takes is what it occupies on disk: its allocated blocks, or its length
// where the file system reports fewer blocks (data kept inline). Memory stays bounded
// however many files a shard holds: the directory is read as a stream, and eviction
// remembers at most kEvictionBatch candidates a round.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mlworker::bottlenecks {

inline constexpr std::size_t kEvictionBatch = 4096;

// The name that the store object fitting a shard holds a flock(2) lock on, within it.
inline constexpr char kEvictionLockName[] = ".evicting";

// The bytes a file takes on disk.
std::uint64_t disk_bytes(const struct stat& file);

// The bytes the entries of the shard open at `shard_fd` take; removes abandoned
// temporaries on the way. 0 when it cannot be read.
std::uint64_t measure_shard(int shard_fd);

// Removes the oldest entries (modification time, then name) of the shard open at
// `shard_fd` until its entries take at most `share` bytes, and answers what they take
// then. nullopt, at once, when another store object (of this process or another) is
// fitting the shard right now. Stops early, answering what is left, when entries cannot
// be removed. A file system that refuses locks is fitted without one. `batch` bounds the
// candidates remembered a round.
std::optional<std::uint64_t> fit_shard(int shard_fd, std::uint64_t share, std::size_t batch = kEvictionBatch);

}  // namespace mlworker::bottlenecks
