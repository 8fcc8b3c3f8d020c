#include "host/directory_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "support/failure_text.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::failure_of;
using ::testing::HasSubstr;
using Mode = DirectoryLock::Mode;

// A clock that moves only when the lock pauses.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  milliseconds paused{0};
  Waiting waiting() {
    Waiting w;
    w.now = [this] { return now; };
    w.pause = [this](milliseconds d) {
      now += d;
      paused += d;
    };
    return w;
  }
};

class DirectoryLocking : public ::testing::Test {
 protected:
  DirectoryLock lock(Mode mode, milliseconds limit = milliseconds(30000)) {
    return DirectoryLock(dir_.path().string(), mode, limit, warn_, time_.waiting());
  }

  testing::TempDir dir_{"lock"};
  FakeTime time_;
  std::vector<std::string> warnings_;
  DirectoryLock::Warn warn_ = [this](const std::string& text) { warnings_.push_back(text); };
};

TEST_F(DirectoryLocking, ReadersShareTheLockAndAWriterWaitsForThemUpToItsLimit) {
  DirectoryLock reader = lock(Mode::shared);
  DirectoryLock other_reader = lock(Mode::shared);
  EXPECT_TRUE(reader.held() && other_reader.held());
  EXPECT_EQ(time_.paused, milliseconds(0));

  EXPECT_EQ(failure_of([&] { lock(Mode::exclusive, milliseconds(10 * 60 * 1000)); }),
            "Timed out after 600 s waiting for the lock of " + dir_.path().string());
  EXPECT_EQ(time_.paused, milliseconds(10 * 60 * 1000));

  reader.release();
  other_reader.release();
  time_.paused = milliseconds(0);
  DirectoryLock writer = lock(Mode::exclusive);
  EXPECT_TRUE(writer.held());
  EXPECT_EQ(time_.paused, milliseconds(0));
  EXPECT_THAT(failure_of([&] { lock(Mode::shared); }), HasSubstr("Timed out after 30 s"));
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(DirectoryLocking, ADirectoryThatCannotHoldALockIsWorkedInWithoutOneAndSaysSo) {
  // /proc/self lets nobody create a file in it, as a read-only mount would.
  DirectoryLock unlocked("/proc/self", Mode::shared, milliseconds(1000), warn_, time_.waiting());
  EXPECT_FALSE(unlocked.held());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("Working in /proc/self without its lock"));
}

TEST_F(DirectoryLocking, ALockFileThatIsNoPlainFileIsRefused) {
  const std::string lock_path = dir_ / kDirectoryLockFile;
  testing::make_fifo(lock_path);
  EXPECT_THAT(failure_of([&] { lock(Mode::shared); }), HasSubstr("is not a regular file"));
  std::filesystem::remove(lock_path);

  std::filesystem::create_symlink(dir_ / "elsewhere", lock_path);
  EXPECT_THAT(failure_of([&] { lock(Mode::exclusive); }), HasSubstr("Cannot open the lock " + lock_path));
  EXPECT_FALSE(path_exists(dir_ / "elsewhere")) << "a link is not followed";
}

}  // namespace
}  // namespace mlworker
