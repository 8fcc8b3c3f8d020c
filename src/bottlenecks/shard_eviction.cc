#include "bottlenecks/shard_eviction.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <queue>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bottlenecks/bottleneck_store.h"
#include "bottlenecks/store_entry.h"
#include "common/file_descriptor.h"

namespace mlworker::bottlenecks {
namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp.";

// Calls `visit` with the name and status of each entry of the shard, removing abandoned
// temporaries as they come.
void walk_shard(int shard_fd, const std::function<void(const char* name, const platform::FileStatus& entry)>& visit) {
  const std::time_t abandoned_before = std::time(nullptr) - kAbandonedTemporarySeconds;
  for_each_directory_entry(shard_fd, [&](const char* name) {
    const std::string_view view(name);
    const bool entry = is_entry_name(view);
    const bool temporary = view.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
    if (!entry && !temporary) return;
    platform::FileStatus file;
    if (platform::status_at(shard_fd, name, file) != 0 || file.kind != platform::FileKind::regular) return;
    if (entry) {
      visit(name, file);
    } else if (file.modified_seconds < abandoned_before) {
      platform::remove_at(shard_fd, name);
    }
  });
}

struct Candidate {
  std::int64_t used_seconds = 0;
  std::int64_t used_nanoseconds = 0;
  std::string name;
  std::uint64_t bytes = 0;

  bool operator<(const Candidate& other) const {
    return std::tie(used_seconds, used_nanoseconds, name) <
           std::tie(other.used_seconds, other.used_nanoseconds, other.name);
  }
};

// One round: what the entries take, and the oldest `batch` of them, oldest first.
std::uint64_t oldest_entries(int shard_fd, std::size_t batch, std::vector<Candidate>& oldest) {
  std::priority_queue<Candidate> newest_on_top;
  std::uint64_t total = 0;
  walk_shard(shard_fd, [&](const char* name, const platform::FileStatus& entry) {
    const std::uint64_t bytes = disk_bytes(entry);
    total += bytes;
    Candidate candidate{entry.modified_seconds, entry.modified_nanoseconds, name, bytes};
    if (newest_on_top.size() < batch) {
      newest_on_top.push(std::move(candidate));
    } else if (candidate < newest_on_top.top()) {
      newest_on_top.pop();
      newest_on_top.push(std::move(candidate));
    }
  });
  oldest.clear();
  oldest.reserve(newest_on_top.size());
  for (; !newest_on_top.empty(); newest_on_top.pop()) oldest.push_back(newest_on_top.top());
  std::reverse(oldest.begin(), oldest.end());
  return total;
}

}  // namespace

std::uint64_t disk_bytes(const platform::FileStatus& file) { return std::max(file.allocated, file.size); }

std::uint64_t measure_shard(int shard_fd) {
  std::uint64_t total = 0;
  walk_shard(shard_fd, [&total](const char*, const platform::FileStatus& entry) { total += disk_bytes(entry); });
  return total;
}

std::uint64_t fit_shard(int shard_fd, std::uint64_t share, std::size_t batch) {
  std::vector<Candidate> oldest;
  for (;;) {
    std::uint64_t total = oldest_entries(shard_fd, batch, oldest);
    bool removed_any = false;
    for (const Candidate& candidate : oldest) {
      if (total <= share) break;
      if (platform::remove_at(shard_fd, candidate.name.c_str()) != 0 && errno != ENOENT) continue;
      total -= std::min(total, candidate.bytes);
      removed_any = true;
    }
    if (total <= share || !removed_any) return total;
  }
}

}  // namespace mlworker::bottlenecks
