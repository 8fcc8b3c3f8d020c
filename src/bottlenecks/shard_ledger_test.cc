/*
 * Tests the ledger through its real file: that it excludes a second holder and hands its record
 * on, and that content or file kinds which are no record read as none. A ledger has to be released
 * before the next one is taken, which is why the tests use inner blocks and resets.
 */
#include "bottlenecks/shard_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/files.h"
#include "platform/files.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"

namespace mlworker::bottlenecks {
namespace {

namespace fs = std::filesystem;

class ShardLedgerTest : public ::testing::Test {
 protected:
  std::string ledger_path() const { return shard_ / kLedgerName; }

  // A function of its own because a test that makes the directory anew needs a new descriptor too.
  FileDescriptor open_shard() const {
    return FileDescriptor(platform::open_at(platform::kCurrentDirectory, shard_.path().string().c_str(),
                                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  testing::TempDir shard_{"shard_ledger_test"};
  FileDescriptor shard_fd_ = open_shard();
};

TEST_F(ShardLedgerTest, OneHolderAtATimeEachFindingWhatTheLastRecorded) {
  {
    std::optional<ShardLedger> first = ShardLedger::hold(shard_fd_.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->recorded(), std::nullopt);
    // The second call opens the file again, and flock locks belong to the open file, so the two
    // conflict even within one process.
    EXPECT_FALSE(ShardLedger::hold(shard_fd_.get()));  // another store object of this process
    first->record(12288);
    EXPECT_EQ(first->recorded(), 12288u);
  }
  {
    // The first ledger ended with its block, so this holder alone accounts for the refusal below.
    const testing::LockHolder other_worker(ledger_path());
    EXPECT_FALSE(ShardLedger::hold(shard_fd_.get()));
  }
  std::optional<ShardLedger> next = ShardLedger::hold(shard_fd_.get());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->recorded(), 12288u);
  // A recorded 0 must come back as 0, distinct from having no record.
  next->record(0);
  // Without this release the next call would find the lock held and return nullopt, which is
  // dereferenced there.
  next.reset();
  EXPECT_EQ(ShardLedger::hold(shard_fd_.get())->recorded(), 0u);
}

TEST_F(ShardLedgerTest, WhatIsNoRecordOfOursReadsAsNone) {
  // The written cases fail on one point at a time: 16 bytes with a wrong last character in the
  // tag, then the right tag in a file of 17 bytes and in one of 15. Recording must turn them into
  // a proper record, which for the longer file includes cutting it to 16.
  const struct {
    const char* what;
    std::function<void()> prepare;
    bool records;  // whether a record made now is found by the next holder
  } cases[] = {
      {"an older worker's empty lock file", [&] { std::ofstream{ledger_path()}; }, true},
      {"another tag", [&] { std::ofstream(ledger_path()) << "MLWSHRD0" << std::string(8, '\1'); }, true},
      {"a record and more", [&] { std::ofstream(ledger_path()) << "MLWSHRD1" << std::string(9, '\1'); }, true},
      {"a record cut short", [&] { std::ofstream(ledger_path()) << "MLWSHRD1" << std::string(7, '\1'); }, true},
      {"a directory", [&] { fs::create_directory(ledger_path()); }, false},
#ifndef _WIN32  // Wine makes no symbolic links
      {"a link", [&] { fs::create_symlink(shard_ / "elsewhere", ledger_path()); }, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shard_.path());
    fs::create_directory(shard_.path());
    // The old descriptor still refers to the directory just removed, not to the new one of the
    // same path.
    shard_fd_ = open_shard();
    c.prepare();
    {
      std::optional<ShardLedger> ledger = ShardLedger::hold(shard_fd_.get());
      // Holds for the directory and the link as well: they give a ledger without a lock, not
      // nullopt, and recording into it does nothing.
      ASSERT_TRUE(ledger);
      EXPECT_EQ(ledger->recorded(), std::nullopt);
      ledger->record(4096);
    }
    EXPECT_EQ(ShardLedger::hold(shard_fd_.get())->recorded(),
              c.records ? std::optional<std::uint64_t>(4096) : std::nullopt);
    // Opening with creation through the link would have made its target.
    EXPECT_FALSE(fs::exists(shard_ / "elsewhere"));
  }
}

}  // namespace
}  // namespace mlworker::bottlenecks
