#include "common/work_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/failure.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "common/machine_identity.h"
#include "common/random_id.h"
#include "platform/files.h"
#ifdef _WIN32
#include "support/child_program.h"
#endif
#include "support/lock_holder.h"
#include "support/repeating_process.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string run_name(char digit) { return std::string(32, digit); }

// What a run leaves in its work directory, links out of it among them.
void fill_like_a_run(const fs::path& dir, const fs::path& outside) {
  fs::create_directories(dir / "images/cats");
  fs::create_directories(dir / "temp/0123456789abcdef0123456789abcdef");
  std::ofstream(dir / "images/cats/1.jpg") << "jpeg";
  std::ofstream(dir / "temp/0123456789abcdef0123456789abcdef/model.tgz") << "archive";
#ifdef _WIN32
  (void)outside;  // Wine makes no symbolic links
#else
  fs::create_directory_symlink(outside, dir / "images/dogs");
  fs::create_symlink(outside / "keep.txt", dir / "temp/link.txt");
#endif
}

// The mark as another process sees it.
FileDescriptor open_mark(const std::string& mark) {
  return FileDescriptor(platform::open_at(platform::kCurrentDirectory, mark.c_str(), O_RDWR | O_CLOEXEC));
}

class WorkDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work_dir_);
    fs::create_directories(outside_);
    std::ofstream(outside_ / "keep.txt") << "outside";
  }

  // A marked work directory whose run was killed: the mark was made by a run that died
  // without removing anything.
  fs::path killed_run(char digit) {
    const fs::path dir = work_dir_ / run_name(digit);
#ifdef _WIN32
    // A run that marked its directory and died; what it wrote there comes after.
    EXPECT_EQ(testing::ChildProgram("mark_work_directory", dir.string()).wait(), 0u)
        << "the run could not mark " << dir;
    fill_like_a_run(dir, outside_);
#else
    const pid_t run = ::fork();
    if (run == 0) {
      MarkedWorkDirectory marked(dir.string());
      fill_like_a_run(dir, outside_);
      ::_exit(marked.is_marked() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(run, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run could not mark " << dir;
#endif
    return dir;
  }

  // A marked directory as a run of `machine` leaves it, its lock free.
  fs::path marked_by(const fs::path& dir, const std::string& machine) {
    fill_like_a_run(dir, outside_);
    std::ofstream(dir / kWorkDirectoryMark, std::ios::binary) << machine << "\n";
    return dir;
  }

  void expect_outside_untouched() {
    EXPECT_THAT(names_in(outside_), ElementsAre("keep.txt"));
    EXPECT_EQ(read_file_bytes((outside_ / "keep.txt").string()), "outside");
  }

  testing::TempDir root_{"work_directory_test"};
  const fs::path work_dir_ = root_.path() / "work";
  const fs::path outside_ = root_.path() / "outside";
};

TEST_F(WorkDirectories, AMarkNamesThisMachineAndIsLockedWhileTheRunLives) {
  const fs::path dir = work_dir_ / run_name('a');
  const std::string mark = (dir / kWorkDirectoryMark).string();
  {
    MarkedWorkDirectory marked(dir.string());
    ASSERT_TRUE(marked.is_marked());
    EXPECT_THAT(names_in(dir), ElementsAre(kWorkDirectoryMark)) << "only the mark, no temporary";
    EXPECT_EQ(read_file_bytes(mark), *this_machine() + "\n");
    EXPECT_EQ(try_lock(open_mark(mark).get()), LockAttempt::held);
  }
  const FileDescriptor another = open_mark(mark);
  EXPECT_EQ(try_lock(another.get()), LockAttempt::taken) << "the lock goes with the run";
}

// However a sweep by another run falls between the steps of marking, a run's directory,
// its mark and what the run writes there stay for as long as the run lives.
TEST_F(WorkDirectories, NoLiveRunsDirectoryIsLostToAnotherRunSweepingWithoutPause) {
  int lost = 0;
  int marked = 0;
  {
    const testing::RepeatingProcess sweeper("remove_abandoned_work_directories", work_dir_.string());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end) {
      const fs::path dir = work_dir_ / random_uuid_hex();
      const MarkedWorkDirectory live(dir.string());
      ++marked;
      try {
        write_working_file((dir / "bottleneck.txt").string(), "0.5");
        if (!live.is_marked() || !is_regular_file((dir / kWorkDirectoryMark).string()) ||
            read_file_bytes((dir / "bottleneck.txt").string()) != "0.5") {
          ++lost;
        }
      } catch (const WorkerError&) {
        ++lost;
      }
      rmtree(dir.string());  // as the run ends, while its mark is held
    }
  }
  EXPECT_EQ(lost, 0) << "of " << marked;
}

TEST_F(WorkDirectories, OnlyThisMachinesRunsThatAreGoneAreRemoved) {
  const std::string machine = *this_machine();
  const fs::path killed = killed_run('1');
  const fs::path freed = marked_by(work_dir_ / run_name('2'), machine);
  const MarkedWorkDirectory live((work_dir_ / run_name('3')).string());
  fill_like_a_run(work_dir_ / run_name('3'), outside_);
  const fs::path live_elsewhere = marked_by(work_dir_ / run_name('4'), machine);
  testing::LockHolder holder((live_elsewhere / kWorkDirectoryMark).string());

  std::vector<std::string> kept = {run_name('3'), run_name('4')};
  const auto keep = [&](const fs::path& dir) { kept.push_back(dir.filename().string()); };
  keep(marked_by(work_dir_ / run_name('5'), "machine-id 0123456789abcdef0123456789abcdef"));  // another machine
  keep(marked_by(work_dir_ / run_name('6'), "host-name " + machine));
  fs::create_directories(work_dir_ / run_name('7') / "images");  // no mark: an older worker's
  keep(work_dir_ / run_name('7'));
  keep(marked_by(work_dir_ / "not-a-run", machine));
  keep(marked_by(work_dir_ / ("A" + run_name('b').substr(1)), machine));
  std::ofstream(work_dir_ / run_name('8')) << "a file";
  keep(work_dir_ / run_name('8'));
#ifndef _WIN32  // Wine makes no symbolic links
  // A mark that is a link is no mark, even to a mark of this machine.
  const fs::path linked_mark = work_dir_ / run_name('9');
  fs::create_directories(linked_mark);
  fs::create_symlink(freed / kWorkDirectoryMark, linked_mark / kWorkDirectoryMark);
  keep(linked_mark);
  // A link to a run directory elsewhere is not followed.
  const fs::path abandoned_outside = marked_by(outside_ / run_name('c'), machine);
  fs::create_directory_symlink(abandoned_outside, work_dir_ / run_name('d'));
  keep(work_dir_ / run_name('d'));
#endif

  remove_abandoned_work_directories(work_dir_.string());

  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(work_dir_), kept);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(freed));
  EXPECT_THAT(names_in(work_dir_ / run_name('3')), ElementsAre(kWorkDirectoryMark, "images", "temp"));
  EXPECT_THAT(names_in(work_dir_ / run_name('4')), ElementsAre(kWorkDirectoryMark, "images", "temp"));
#ifndef _WIN32
  EXPECT_THAT(names_in(abandoned_outside), ElementsAre(kWorkDirectoryMark, "images", "temp"));
  fs::remove_all(abandoned_outside);
#endif
  expect_outside_untouched();

  // Once its holder is killed, the other process's run is gone too.
  holder.kill();
  remove_abandoned_work_directories(work_dir_.string());
  EXPECT_FALSE(fs::exists(live_elsewhere));
  EXPECT_TRUE(fs::exists(work_dir_ / run_name('3')));
  EXPECT_NO_THROW(remove_abandoned_work_directories((root_.path() / "absent").string()));
}

#ifndef _WIN32  // Windows has no immutable flag, and root (as CI runs) ignores permissions
// Makes the file at `path` one that cannot be removed, or removable again: by its
// directory's permissions, or for root, who ignores those, by the immutable flag. False
// when neither is possible here.
bool set_removable(const fs::path& path, bool removable) {
  if (::geteuid() != 0) {
    fs::permissions(path.parent_path(), fs::perms::owner_write,
                    removable ? fs::perm_options::add : fs::perm_options::remove);
    return true;
  }
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!file.is_open() || ::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = removable ? flags & ~FS_IMMUTABLE_FL : flags | FS_IMMUTABLE_FL;
  return ::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A removal cut short keeps the mark, so the next run finishes it.
TEST_F(WorkDirectories, ADirectoryThatCannotBeEmptiedStaysMarked) {
  const fs::path killed = killed_run('1');
  const fs::path stuck = killed / "images/cats/1.jpg";
  if (!set_removable(stuck, false)) GTEST_SKIP() << "no way to make a file unremovable here";

  remove_abandoned_work_directories(work_dir_.string());
  const bool removed_anyway = !fs::exists(stuck);
  set_removable(stuck, true);
  ASSERT_FALSE(removed_anyway);
  EXPECT_THAT(names_in(killed), ElementsAre(kWorkDirectoryMark, "images"));

  remove_abandoned_work_directories(work_dir_.string());
  EXPECT_FALSE(fs::exists(killed));
  expect_outside_untouched();
}
#endif

}  // namespace
}  // namespace mlworker
