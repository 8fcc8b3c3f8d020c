#include "bottlenecks/shard_eviction.h"

#include <fcntl.h>
#include <unistd.h>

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
void walk_shard(int shard_fd, const std::function<void(const char* name, const struct stat& entry)>& visit) {
  const std::time_t abandoned_before = std::time(nullptr) - kAbandonedTemporarySeconds;
  for_each_directory_entry(shard_fd, [&](const char* name) {
    const std::string_view view(name);
    const bool entry = is_entry_name(view);
    const bool temporary = view.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix;
    if (!entry && !temporary) return;
    struct stat file {};
    if (::fstatat(shard_fd, name, &file, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file.st_mode)) return;
    if (entry) {
      visit(name, file);
    } else if (file.st_mtim.tv_sec < abandoned_before) {
      ::unlinkat(shard_fd, name, 0);
    }
  });
}

struct Candidate {
  struct timespec used {};
  std::string name;
  std::uint64_t bytes = 0;

  bool operator<(const Candidate& other) const {
    return std::tie(used.tv_sec, used.tv_nsec, name) < std::tie(other.used.tv_sec, other.used.tv_nsec, other.name);
  }
};

// One round: what the entries take, and the oldest `batch` of them, oldest first.
std::uint64_t oldest_entries(int shard_fd, std::size_t batch, std::vector<Candidate>& oldest) {
  std::priority_queue<Candidate> newest_on_top;
  std::uint64_t total = 0;
  walk_shard(shard_fd, [&](const char* name, const struct stat& entry) {
    const std::uint64_t bytes = disk_bytes(entry);
    total += bytes;
    Candidate candidate{entry.st_mtim, name, bytes};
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

std::uint64_t disk_bytes(const struct stat& file) {
  const auto blocks = static_cast<std::uint64_t>(file.st_blocks) * 512;
  return std::max(blocks, static_cast<std::uint64_t>(file.st_size));
}

std::uint64_t measure_shard(int shard_fd) {
  std::uint64_t total = 0;
  walk_shard(shard_fd, [&total](const char*, const struct stat& entry) { total += disk_bytes(entry); });
  return total;
}

std::uint64_t fit_shard(int shard_fd, std::uint64_t share, std::size_t batch) {
  std::vector<Candidate> oldest;
  for (;;) {
    std::uint64_t total = oldest_entries(shard_fd, batch, oldest);
    bool removed_any = false;
    for (const Candidate& candidate : oldest) {
      if (total <= share) break;
      if (::unlinkat(shard_fd, candidate.name.c_str(), 0) != 0 && errno != ENOENT) continue;
      total -= std::min(total, candidate.bytes);
      removed_any = true;
    }
    if (total <= share || !removed_any) return total;
  }
}

}  // namespace mlworker::bottlenecks
