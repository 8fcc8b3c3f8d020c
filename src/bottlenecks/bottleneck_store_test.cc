#include "bottlenecks/bottleneck_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "support/captured_console.h"
#include "support/fifo.h"
#include "support/file_size_limit.h"
#include "support/file_times.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace mlworker::bottlenecks {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::size_t kValues = 5;

std::string bytes_of(const Sha256Digest& digest) { return std::string(digest.begin(), digest.end()); }

// Bit patterns, so that NaN payloads and signed zeros compare as written.
std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

float float_of_bits(std::uint32_t bits) {
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::vector<float> values_for(int seed) {
  std::vector<float> values(kValues);
  for (std::size_t i = 0; i < kValues; ++i) values[i] = static_cast<float>(seed) + 0.25f * static_cast<float>(i);
  return values;
}

Sha256Digest image(int n) { return sha256("image " + std::to_string(n)); }

int warnings_in(const std::string& log) {
  int count = 0;
  for (std::size_t at = log.find("WARNING:"); at != std::string::npos; at = log.find("WARNING:", at + 1)) ++count;
  return count;
}

bool exists(const std::string& path) {
  platform::FileStatus file;
  return platform::status_at(platform::kCurrentDirectory, path.c_str(), file) == 0;
}

void set_age(const std::string& path, int seconds_ago) {
  ASSERT_TRUE(testing::set_modified_time(path, std::time(nullptr) - seconds_ago)) << path;
}

// What a file takes on disk: its blocks, or its size where that is more.
std::uint64_t disk_bytes_of(const platform::FileStatus& file) { return std::max(file.allocated, file.size); }

class BottleneckStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<BottleneckStore> open(std::uint64_t limit = kDefaultLimitBytes,
                                        const Sha256Digest& computation = sha256("computation")) {
    return BottleneckStore::open(data_.path().string(), computation, kValues, limit, console_);
  }

  std::string store_dir() const { return data_ / kStoreDirectory; }

  // Where the entry lies, worked out here from the layout alone.
  std::string key_hex(const Sha256Digest& of_image) const {
    return hex_of(sha256(bytes_of(sha256("computation")) + bytes_of(of_image)));
  }
  std::string shard_of(const Sha256Digest& of_image) const {
    return store_dir() + "/" + key_hex(of_image).substr(0, 2);
  }
  std::string entry_path(const Sha256Digest& of_image) const {
    return shard_of(of_image) + "/" + key_hex(of_image).substr(2);
  }

  // `count` images whose entries share one shard.
  std::vector<Sha256Digest> images_in_one_shard(std::size_t count, int from = 0) const {
    std::vector<Sha256Digest> images{image(from)};
    for (int n = from + 1; images.size() < count; ++n) {
      if (shard_of(image(n)) == shard_of(images[0])) images.push_back(image(n));
    }
    return images;
  }

  std::uint64_t entry_disk_bytes(const Sha256Digest& of_image) const {
    platform::FileStatus file;
    EXPECT_EQ(platform::status_following_links(entry_path(of_image).c_str(), file), 0);
    return disk_bytes_of(file);
  }

  // What the entries of the shard at `shard` take on disk, as a reader of the layout
  // counts them.
  static std::uint64_t entry_bytes_in(const std::string& shard) {
    std::uint64_t bytes = 0;
    std::error_code missing;
    for (const auto& file : fs::directory_iterator(shard, missing)) {
      platform::FileStatus entry;
      if (file.path().filename().string().size() != 62 ||
          platform::status_at(platform::kCurrentDirectory, file.path().string().c_str(), entry) != 0 ||
          entry.kind != platform::FileKind::regular) {
        continue;
      }
      bytes += disk_bytes_of(entry);
    }
    return bytes;
  }

  // Expects every shard within `share` and the whole store within the limit they make.
  void expect_within(std::uint64_t share) const {
    std::uint64_t total = 0;
    for (int shard = 0; shard < kShardCount; ++shard) {
      const std::string name = fmt::format("{:02x}", shard);
      const std::uint64_t bytes = entry_bytes_in(store_dir() + "/" + name);
      EXPECT_LE(bytes, share) << "shard " << name;
      total += bytes;
    }
    EXPECT_LE(total, kShardCount * share);
  }

  testing::TempDir data_{"bottleneck_store_test"};
  testing::CapturedConsole console_;
};

TEST_F(BottleneckStoreTest, KeptValuesComeBackBitForBitToEveryStoreOfTheComputation) {
  const std::vector<float> values = {float_of_bits(0x7fc12345),         // a quiet NaN with a payload
                                     float_of_bits(0x7f800001),         // a signalling NaN
                                     -0.0f, float_of_bits(0x00000001),  // the least denormal
                                     -std::numeric_limits<float>::infinity()};
  const auto writer = open();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->directory(), store_dir());
  writer->keep(image(1), values);
  EXPECT_TRUE(fs::is_regular_file(entry_path(image(1))));

  const auto reader = open();  // as another worker would
  for (BottleneckStore* store : {writer.get(), reader.get()}) {
    const std::optional<std::vector<float>> found = store->find(image(1));
    ASSERT_TRUE(found);
    EXPECT_EQ(bits_of(*found), bits_of(values));
  }
  EXPECT_FALSE(reader->find(image(2)));
  EXPECT_FALSE(open(kDefaultLimitBytes, sha256("another computation"))->find(image(1)));
  EXPECT_THAT(console_.log(), IsEmpty());
}

TEST_F(BottleneckStoreTest, MayHoldTellsOfAnEntryOfTheRightLengthWithoutTouchingIt) {
  const auto store = open();
  EXPECT_FALSE(store->may_hold(image(1)));
  store->keep(image(1), values_for(1));
  store->keep(image(2), values_for(2));
  const std::string entry = entry_path(image(1));
  set_age(entry, 1000);
  const auto aged = fs::last_write_time(entry);
  EXPECT_TRUE(store->may_hold(image(1)));
  EXPECT_FALSE(open(kDefaultLimitBytes, sha256("another computation"))->may_hold(image(1)));
  fs::resize_file(entry_path(image(2)), fs::file_size(entry_path(image(2))) - 1);
  EXPECT_FALSE(store->may_hold(image(2)));
  EXPECT_TRUE(exists(entry_path(image(2))));  // left for find() to remove, with its warning
  EXPECT_EQ(fs::last_write_time(entry), aged);
  EXPECT_THAT(console_.log(), IsEmpty());
}

TEST_F(BottleneckStoreTest, ValuesOfAnotherCountAreNotKept) {
  const auto store = open();
  store->keep(image(1), std::vector<float>(kValues + 1, 1.0f));
  store->keep(image(2), {});
  EXPECT_FALSE(exists(entry_path(image(1))));
  EXPECT_FALSE(exists(entry_path(image(2))));
  store->keep(image(3), values_for(3));  // writing goes on
  EXPECT_TRUE(store->find(image(3)));
}

TEST_F(BottleneckStoreTest, AStoreThatCannotBeUsedIsNoneAfterOneWarning) {
  const struct {
    const char* what;
    std::function<void()> prepare;
    std::size_t value_count;
    const char* reason;
  } cases[] = {
      {"a file at the store's path", [&] { std::ofstream(store_dir()) << "x"; }, kValues, "not a directory"},
#ifndef _WIN32  // Wine makes no symbolic links
      {"a link at the store's path", [&] { fs::create_directory_symlink(data_.path(), store_dir()); }, kValues, "link"},
#endif
      {"no values", [] {}, 0, "0 values"},
      {"too many values", [] {}, kMaxEntryValues + 1, "values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store_dir());
    c.prepare();
    console_.clear();
    EXPECT_EQ(BottleneckStore::open(data_.path().string(), sha256("computation"), c.value_count, kDefaultLimitBytes,
                                    console_),
              nullptr);
    EXPECT_THAT(console_.log(), AllOf(HasSubstr(store_dir()), HasSubstr(c.reason)));
    EXPECT_EQ(warnings_in(console_.log()), 1);
  }
}

TEST_F(BottleneckStoreTest, AnythingButTheWholeEntryAtItsNameIsRemovedAndReadsAsMissing) {
  const auto copy_entry = [&](const Sha256Digest& computation, const Sha256Digest& of_image, const std::string& to) {
    const auto other = open(kDefaultLimitBytes, computation);
    other->keep(of_image, values_for(9));
    const std::string from = hex_of(sha256(bytes_of(computation) + bytes_of(of_image)));
    // Removed first: mingw's copy_file refuses to overwrite.
    fs::remove(to);
    fs::copy_file(store_dir() + "/" + from.substr(0, 2) + "/" + from.substr(2), to);
  };
  const auto flip_byte = [](const std::string& path, std::uintmax_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    const char byte = static_cast<char>(file.get() ^ 0x01);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(byte);
  };
  const struct {
    const char* damage;
    std::function<void(const std::string& path)> apply;
    const char* fault;
  } cases[] = {
      {"cut short", [](const std::string& path) { fs::resize_file(path, fs::file_size(path) - 1); }, "bytes long"},
      {"made longer", [](const std::string& path) { std::ofstream(path, std::ios::app) << '\0'; }, "bytes long"},
      {"a value changed", [&](const std::string& path) { flip_byte(path, fs::file_size(path) - 32 - 3); }, "checksum"},
      {"the checksum changed", [&](const std::string& path) { flip_byte(path, fs::file_size(path) - 1); }, "checksum"},
      {"the magic changed", [&](const std::string& path) { flip_byte(path, 0); }, "does not begin"},
      {"another computation's entry",
       [&](const std::string& path) { copy_entry(sha256("another computation"), image(0), path); },
       "another computation"},
      {"another image's entry", [&](const std::string& path) { copy_entry(sha256("computation"), image(0), path); },
       "another image"},
      {"a directory",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directories(path + "/inside");
       },
       "is a directory"},
#ifndef _WIN32  // Windows keeps no FIFO, and Wine makes no symbolic links
      {"a FIFO",
       [](const std::string& path) {
         fs::remove(path);
         testing::make_fifo(path);
       },
       "is a FIFO"},
      {"a link to a device",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_symlink("/dev/zero", path);
       },
       "is a link"},
      {"a link to a whole entry",
       [&](const std::string& path) {
         fs::rename(path, data_ / "elsewhere");
         fs::create_symlink(data_ / "elsewhere", path);
       },
       "is a link"},
#endif
  };
  const auto store = open();
  int n = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.damage);
    const Sha256Digest damaged = image(++n);
    const std::string path = entry_path(damaged);
    store->keep(damaged, values_for(n));
    c.apply(path);
    console_.clear();

    EXPECT_FALSE(store->find(damaged));
    EXPECT_THAT(console_.log(), AllOf(HasSubstr(path), HasSubstr(c.fault)));
    EXPECT_EQ(warnings_in(console_.log()), 1);
    EXPECT_FALSE(exists(path));

    store->keep(damaged, values_for(n));
    const std::optional<std::vector<float>> again = store->find(damaged);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, values_for(n));
  }
}

TEST_F(BottleneckStoreTest, KeepingReplacesADirectoryAtTheEntrysName) {
  fs::create_directories(entry_path(image(1)) + "/inside");
  const auto store = open();
  store->keep(image(1), values_for(1));
  store->keep(image(2), values_for(2));
  EXPECT_EQ(store->find(image(1)), values_for(1));
  EXPECT_EQ(store->find(image(2)), values_for(2));
  EXPECT_THAT(console_.log(), IsEmpty());
}

TEST_F(BottleneckStoreTest, AStoreItCannotWriteCostsOneWarningAndFindingGoesOn) {
  open()->keep(image(1), values_for(1));
  const auto store = open();
  {
    const testing::FileSizeLimit disk_full(0);
    store->keep(image(2), values_for(2));
    store->keep(image(1), values_for(1));
    store->keep(image(3), values_for(3));
  }
  store->keep(image(4), values_for(4));  // writing has ended for this store object
  EXPECT_THAT(console_.log(),
              AllOf(HasSubstr("Cannot keep bottlenecks in " + store_dir()), HasSubstr(std::strerror(EFBIG))));
  EXPECT_EQ(warnings_in(console_.log()), 1);
  EXPECT_EQ(store->find(image(1)), values_for(1));
  EXPECT_FALSE(store->find(image(2)));
  EXPECT_FALSE(store->find(image(4)));
  EXPECT_EQ(open()->find(image(1)), values_for(1));
}

TEST_F(BottleneckStoreTest, AShardOverItsShareLosesItsLeastRecentlyUsedEntries) {
  const std::vector<Sha256Digest> images = images_in_one_shard(3);
  open()->keep(images[0], values_for(0));
  const std::uint64_t entry_bytes = entry_disk_bytes(images[0]);
  for (const bool used_again : {false, true}) {
    SCOPED_TRACE(used_again ? "the oldest found again" : "untouched");
    fs::remove_all(store_dir());
    const auto store = open(kShardCount * 2 * entry_bytes);  // two entries a shard
    store->keep(images[0], values_for(0));
    store->keep(images[1], values_for(1));
    set_age(entry_path(images[0]), 200);
    set_age(entry_path(images[1]), 100);
    if (used_again) {
      EXPECT_TRUE(store->find(images[0]));
    }
    store->keep(images[2], values_for(2));
    EXPECT_EQ(exists(entry_path(images[0])), used_again);
    EXPECT_EQ(exists(entry_path(images[1])), !used_again);
    EXPECT_TRUE(exists(entry_path(images[2])));
  }
  EXPECT_THAT(console_.log(), IsEmpty());
}

TEST_F(BottleneckStoreTest, ALimitBelowOneEntryAShardIsRaisedToThatWithAWarning) {
  const std::vector<Sha256Digest> images = images_in_one_shard(2);
  open()->keep(images[0], values_for(0));
  const std::uint64_t entry_bytes = entry_disk_bytes(images[0]);
  const std::uint64_t least = kShardCount * entry_bytes;
  for (const std::uint64_t limit : {std::uint64_t{1}, least - 1, least}) {
    SCOPED_TRACE(limit);
    fs::remove_all(store_dir());
    console_.clear();
    const auto store = open(limit);
    if (limit < least) {
      EXPECT_THAT(console_.log(),
                  AllOf(HasSubstr(store_dir()), HasSubstr("limit of " + std::to_string(limit) + " bytes"),
                        HasSubstr("256 shards"), HasSubstr("raising it to " + std::to_string(least))));
      EXPECT_EQ(warnings_in(console_.log()), 1);
    } else {
      EXPECT_THAT(console_.log(), IsEmpty());
    }
    store->keep(images[0], values_for(0));
    store->keep(images[1], values_for(1));
    EXPECT_FALSE(store->find(images[0]));
    EXPECT_EQ(store->find(images[1]), values_for(1));
    EXPECT_EQ(entry_bytes_in(shard_of(images[1])), entry_bytes);
  }
}

TEST_F(BottleneckStoreTest, TemporariesOfDeadWritersGoWhenTheirShardIsFirstWritten) {
  const std::string shard = shard_of(image(1));
  fs::create_directories(shard);
  const std::string abandoned = shard + "/.tmp.0123", fresh = shard + "/.tmp.4567", other = shard + "/notes";
  for (const std::string& path : {abandoned, fresh, other}) std::ofstream(path) << "partial";
  set_age(abandoned, kAbandonedTemporarySeconds + 60);
  set_age(other, kAbandonedTemporarySeconds + 60);
  open()->keep(image(1), values_for(1));
  EXPECT_FALSE(exists(abandoned));
  EXPECT_TRUE(exists(fresh));
  EXPECT_TRUE(exists(other));
}

TEST_F(BottleneckStoreTest, WritersSharingAShardLeaveOnlyWholeEntriesWithinItsShare) {
  constexpr int kImages = 40;
  const std::vector<Sha256Digest> images = images_in_one_shard(kImages + 1);
  open()->keep(images[kImages], values_for(kImages));
  const std::uint64_t share = 3 * entry_disk_bytes(images[kImages]);
  const auto write_all_images = [&](testing::CapturedConsole& console, int start) {
    const auto store =
        BottleneckStore::open(data_.path().string(), sha256("computation"), kValues, kShardCount * share, console);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kImages; ++i) {
        const int n = (start + i) % kImages;
        store->keep(images[n], values_for(n));
        store->find(images[(n + 7) % kImages]);
      }
    }
  };
  testing::CapturedConsole consoles[2];
  std::thread other(write_all_images, std::ref(consoles[1]), kImages / 2);
  write_all_images(consoles[0], 0);
  other.join();
  EXPECT_THAT(consoles[0].log(), IsEmpty());
  EXPECT_THAT(consoles[1].log(), IsEmpty());

  const auto reader = open(kShardCount * share);
  reader->keep(images[kImages], values_for(kImages));
  std::uint64_t taken = 0;
  for (int n = 0; n <= kImages; ++n) {
    if (const std::optional<std::vector<float>> found = reader->find(images[n])) {
      EXPECT_EQ(*found, values_for(n));
      taken += entry_disk_bytes(images[n]);
    }
  }
  EXPECT_LE(taken, share);
  EXPECT_THAT(console_.log(), IsEmpty());
  for (const auto& file : fs::directory_iterator(shard_of(images[0]))) {
    EXPECT_THAT(file.path().filename().string(), ::testing::Not(HasSubstr(".tmp.")));
  }
}

TEST_F(BottleneckStoreTest, AWriterCountsWhatOthersAddedToAShardSinceItLastWroteThere) {
  const std::vector<Sha256Digest> images = images_in_one_shard(4);
  open()->keep(images[0], values_for(0));
  const std::uint64_t share = 2 * entry_disk_bytes(images[0]);
  fs::remove_all(store_dir());
  const auto first = open(kShardCount * share);
  const auto second = open(kShardCount * share);
  first->keep(images[0], values_for(0));
  second->keep(images[1], values_for(1));
  second->keep(images[2], values_for(2));
  first->keep(images[3], values_for(3));
  EXPECT_EQ(entry_bytes_in(shard_of(images[0])), share);
  EXPECT_TRUE(first->find(images[3]));
}

TEST_F(BottleneckStoreTest, AShardAnotherWorkerIsChangingIsLeftToIt) {
  const std::vector<Sha256Digest> images = images_in_one_shard(2);
  const auto store = open();
  store->keep(images[0], values_for(0));
  {
    const testing::LockHolder other(shard_of(images[0]) + "/.evicting");
    store->keep(images[1], values_for(1));
    EXPECT_FALSE(store->find(images[1]));
  }
  store->keep(images[1], values_for(1));
  EXPECT_EQ(store->find(images[1]), values_for(1));
  EXPECT_THAT(console_.log(), IsEmpty());
  for (const auto& file : fs::directory_iterator(shard_of(images[0]))) {
    EXPECT_THAT(file.path().filename().string(), ::testing::Not(HasSubstr(".tmp.")));
  }
}

TEST_F(BottleneckStoreTest, SeveralWritersAtOnceLeaveEveryShardWithinItsShare) {
  // As jobs on one library do: each writer keeps a few entries in every shard, each
  // having found the shard with fewer entries than the others leave in it.
  open()->keep(image(0), values_for(0));
  const std::uint64_t share = 6 * entry_disk_bytes(image(0));
  fs::remove_all(store_dir());

  constexpr int kWriters = 6;
  constexpr int kImagesEach = 4 * kShardCount;
  testing::CapturedConsole consoles[kWriters];
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      const auto store = BottleneckStore::open(data_.path().string(), sha256("computation"), kValues,
                                               kShardCount * share, consoles[w]);
      for (int i = 0; i < kImagesEach; ++i) store->keep(image(w * kImagesEach + i), values_for(i));
    });
  }
  for (std::thread& writer : writers) writer.join();
  for (const testing::CapturedConsole& console : consoles) EXPECT_THAT(console.log(), IsEmpty());
  expect_within(share);
}

TEST_F(BottleneckStoreTest, AStoreOverItsLimitIsBroughtWithinItByTheNextJobThatKeeps) {
  const std::uint64_t entry_bytes = [&] {
    open()->keep(image(0), values_for(0));
    return entry_disk_bytes(image(0));
  }();
  const struct {
    const char* left_by;
    bool keeps_ledgers;
  } cases[] = {{"an older worker, which kept no account of its shards", false}, {"a job of a larger limit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left_by);
    fs::remove_all(store_dir());
    {
      const auto larger = open();
      for (int n = 0; n < 6 * kShardCount; ++n) larger->keep(image(n), values_for(n));
    }
    if (!c.keeps_ledgers) {
      for (const auto& shard : fs::directory_iterator(store_dir())) fs::remove(shard.path() / ".evicting");
    }
    const auto store = open(kShardCount * 2 * entry_bytes);
    for (int n = 0; n < kShardCount; ++n) store->keep(image(10000 + n), values_for(n));
    expect_within(2 * entry_bytes);
    EXPECT_THAT(console_.log(), IsEmpty());
  }
}

TEST_F(BottleneckStoreTest, AStoreRemovedBetweenCallsIsMadeAgainByTheNextEntryKept) {
  const auto store = open();
  store->keep(image(1), values_for(1));
  fs::remove_all(store_dir());
  EXPECT_FALSE(store->find(image(1)));
  store->keep(image(2), values_for(2));
  EXPECT_TRUE(exists(entry_path(image(2))));
  EXPECT_EQ(store->find(image(2)), values_for(2));

  // Made again by another worker meanwhile: this one reads and writes the new one.
  fs::remove_all(store_dir());
  open()->keep(image(3), values_for(3));
  EXPECT_EQ(store->find(image(3)), values_for(3));
  store->keep(image(4), values_for(4));
  EXPECT_TRUE(exists(entry_path(image(4))));
  EXPECT_THAT(console_.log(), IsEmpty());
}

}  // namespace
}  // namespace mlworker::bottlenecks
