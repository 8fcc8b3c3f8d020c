#include "bottlenecks/shard_eviction.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "common/file_descriptor.h"
#include "platform/files.h"
#include "support/file_times.h"
#include "support/temp_dir.h"

namespace mlworker::bottlenecks {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Entry names ending in `last`; the rest of the 62 digits the same.
std::string entry_name(char last) { return std::string(61, 'a') + last; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ShardEvictionTest : public ::testing::Test {
 protected:
  // Entries named for `lasts`, one a character, modified at the given seconds; the bytes
  // each takes.
  std::uint64_t make_entries(const std::string& lasts, const std::vector<int>& modified) {
    platform::FileStatus file;
    for (std::size_t i = 0; i < lasts.size(); ++i) {
      const std::string path = shard_ / entry_name(lasts[i]);
      std::ofstream(path) << "entry";
      EXPECT_TRUE(testing::set_modified_time(path, modified.at(i))) << path;
      EXPECT_EQ(platform::status_following_links(path.c_str(), file), 0);
    }
    return disk_bytes(file);
  }

  testing::TempDir shard_{"shard_eviction_test"};
  FileDescriptor shard_fd_{platform::open_at(platform::kCurrentDirectory, shard_.path().string().c_str(),
                                             O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
};

TEST_F(ShardEvictionTest, TheOldestGoFirstTiesByNameOverAsManyRoundsAsItTakes) {
  // Ten entries, two of them of one time; and files that are no entries, never counted.
  const std::uint64_t bytes = make_entries("0123456789", {1009, 1001, 1008, 1002, 1007, 1003, 1003, 1006, 1005, 1004});
  for (const char* other : {".evicting", "notes", "ab"}) std::ofstream(shard_ / other) << "other";
  EXPECT_EQ(measure_shard(shard_fd_.get()), 10 * bytes);

  for (const std::size_t batch : {std::size_t{2}, kEvictionBatch}) {
    SCOPED_TRACE(batch);
    EXPECT_EQ(fit_shard(shard_fd_.get(), 5 * bytes + bytes / 2, batch), 5 * bytes);
    EXPECT_THAT(names_in(shard_.path()), ElementsAre(".evicting", entry_name('0'), entry_name('2'), entry_name('4'),
                                                     entry_name('7'), entry_name('8'), "ab", "notes"));
    EXPECT_EQ(fit_shard(shard_fd_.get(), 5 * bytes, batch), 5 * bytes);  // already fits
    fs::remove(shard_ / entry_name('8'));
    make_entries("135689", {1001, 1002, 1003, 1003, 1005, 1004});
  }
  EXPECT_EQ(fit_shard(shard_fd_.get(), 0), 0u);
  EXPECT_THAT(names_in(shard_.path()), ElementsAre(".evicting", "ab", "notes"));
}

}  // namespace
}  // namespace mlworker::bottlenecks
