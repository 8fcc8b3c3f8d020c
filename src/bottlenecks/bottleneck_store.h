// Bottlenecks kept across runs: one entry per (what computes the values, image content),
// shared by every job and worker that uses the same data directory.
//
//   where     <user_data_dir>/mlworker-bottleneck-store/<shard>/<key>, outside models/;
//             the shard is the first two hex digits of the key, the name the other 62.
//   key       SHA-256 of the computation digest followed by the image digest. The
//             computation digest names everything that decides the values (graph,
//             preparation arithmetic, library, CPU, threads; tf/bottleneck_computation.h);
//             the image digest is SHA-256 of the image bytes as downloaded, never an
//             identifier.
//   entry     "MLWBNK01", the value count (u32), 4 zero bytes, the computation digest,
//             the image digest, the values (32-bit floats), then SHA-256 of everything
//             before it; host byte order. Written beside as ".tmp.<random>" and renamed;
//             never flushed: the checksum catches a torn entry.
//   limit     the store's bytes on disk, split evenly over the 256 shards, each share
//             at least one entry (a lower limit is raised to that, with a warning). An
//             entry goes in only with its shard's ledger held (shard_ledger.h) and only
//             within the shard's share: first the least recently used entries (file
//             modification time, renewed on every use) of that shard alone go until it
//             fits. The ledger's record says what the shard holds; a store object reads
//             a shard itself the first time it writes there and whenever the record says
//             the entry would not fit. After each entry kept, one more shard is brought
//             within its share (by its record; read where it has none), each once per
//             store object, so a store left over its limit (by older workers, or a
//             larger limit) comes back within this one.
//
// An entry is used only when it is whole and holds exactly what was asked: anything else
// under its name (wrong length or checksum, another computation or image, a directory,
// a FIFO, a link) is removed with a warning and reads as missing. Nothing here throws
// but std::bad_alloc and nothing waits on another worker: an entry whose shard another
// store object is changing right now is not kept, and a store that cannot be opened or
// written costs one warning and the job goes on without it. Deleting the store at any
// moment never breaks a job: the next entry kept makes it again.
//
// One store object serves one thread at a time (may_hold() aside); any number of objects, in one process or
// many, may share the directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sha256.h"

namespace mlworker {
class Console;
}

namespace mlworker::bottlenecks {

inline constexpr char kStoreDirectory[] = "mlworker-bottleneck-store";
inline constexpr std::uint64_t kDefaultLimitBytes = std::uint64_t{2} << 30;
inline constexpr int kShardCount = 256;
// A temporary file older than this belongs to a run that died.
inline constexpr int kAbandonedTemporarySeconds = 3600;

// How long a run's entries are: a value count beyond this is never stored.
inline constexpr std::size_t kMaxEntryValues = std::size_t{1} << 20;

class BottleneckStore {
 public:
  // The store under `user_data_dir` (created as needed) for values computed by
  // `computation`, `value_count` floats an entry, kept within `limit_bytes` on disk.
  // A limit below one entry a shard is raised to that, with a warning that says so.
  // nullptr, after one warning naming the reason, when it cannot be used: the store's
  // path is not a directory, it cannot be created or opened, or value_count is 0 or
  // beyond kMaxEntryValues. `console` must remain live while the store is in use.
  static std::unique_ptr<BottleneckStore> open(const std::string& user_data_dir, const Sha256Digest& computation,
                                               std::size_t value_count, std::uint64_t limit_bytes, Console& console);

  ~BottleneckStore();
  BottleneckStore(const BottleneckStore&) = delete;
  BottleneckStore& operator=(const BottleneckStore&) = delete;

  // The values kept for the image whose bytes digest to `image`, and the entry marked as
  // used; nullopt when there is none or it is not whole (removed, with a warning).
  std::optional<std::vector<float>> find(const Sha256Digest& image);

  // Whether a regular file of an entry's length stands under the image's name: what
  // find() would then most likely give, told without reading, marking or removing
  // anything and without a warning. Unlike the rest, safe to call from other threads
  // while one thread uses the store, so that work done ahead can leave out what the
  // store will serve.
  bool may_hold(const Sha256Digest& image) const;

  // Keeps `values` for `image` (value_count of them; any other count is not kept) within
  // its shard's share of the limit, unless another store object holds the shard's ledger
  // now. The first write that fails costs a warning and ends writing for this store
  // object; finding goes on.
  void keep(const Sha256Digest& image, const std::vector<float>& values);

  // Where the store lies.
  const std::string& directory() const;

 private:
  struct State;
  explicit BottleneckStore(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mlworker::bottlenecks
