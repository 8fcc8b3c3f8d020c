#include "common/temporary_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "common/failure.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "platform/files.h"
#include "support/failure_text.h"
#include "support/fifo.h"
#include "support/lock_holder.h"
#include "support/repeating_process.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr char kRandom[] = "0123456789abcdef0123456789abcdef";

std::string temporary_name(const std::string& target, const std::string& random = kRandom) {
  return "." + target + "." + random + ".tmp";
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What another process would learn of the file's lock.
LockAttempt lock_seen_by_another(const std::string& path) {
  const FileDescriptor file(platform::open_at(platform::kCurrentDirectory, path.c_str(), O_RDWR | O_CLOEXEC));
  return try_lock(file.get());
}

TEST(TemporaryFiles, ANameBesideTheTargetIsHiddenAndFresh) {
  const std::string path = temporary_path_beside("/data/models/user/cats/model.json");
  const fs::path temporary(path);
  EXPECT_EQ(temporary.parent_path(), "/data/models/user/cats");
  EXPECT_TRUE(std::regex_match(temporary.filename().string(), std::regex("\\.model\\.json\\.[0-9a-f]{32}\\.tmp")))
      << temporary.filename();
  EXPECT_TRUE(is_temporary_name(temporary.filename().string()));
  EXPECT_NE(path, temporary_path_beside("/data/models/user/cats/model.json"));
}

TEST(TemporaryFiles, OnlyTheirOwnNamingIsATemporary) {
  const std::pair<std::string, bool> cases[] = {
      {temporary_name("labels.json"), true},
      {temporary_name("a.b.c"), true},
      {temporary_name("x"), true},
      {".labels.json.4242." + std::string(kRandom) + ".tmp", true},  // an older worker's, the id in the name
      {"labels.json." + std::string(kRandom) + ".tmp", false},       // not hidden
      {"." + std::string(kRandom) + ".tmp", false},                  // no target name
      {".." + std::string(kRandom) + ".tmp", false},                 // empty target name
      {".labels.json" + std::string(kRandom) + ".tmp", false},       // no dot before the digits
      {temporary_name("labels.json", "0123456789ABCDEF0123456789ABCDEF"), false},
      {temporary_name("labels.json", "0123456789abcdef"), false},
      {temporary_name("labels.json", "0123456789abcdef0123456789abcdeg"), false},
      {temporary_name("labels.json") + ".tmp", false},
      {temporary_name("labels.json").substr(0, 40), false},
      {".tmp", false},
      {"", false},
  };
  for (const auto& [name, temporary] : cases) EXPECT_EQ(is_temporary_name(name), temporary) << name;
}

TEST(TemporaryFiles, ATemporaryIsLockedWhileItLivesAndGoesUnlessKept) {
  testing::TempDir dir("temporary_files_test");
  const std::string target = dir / "graph.pb";
  std::string dropped;
  std::string kept;
  FileDescriptor kept_lock;
  {
    TemporaryFile drop(target, {"write", target});
    TemporaryFile keep(target, {"write", target});
    dropped = drop.path();
    kept = keep.path();
    EXPECT_TRUE(drop.is_locked());
    EXPECT_EQ(lock_seen_by_another(dropped), LockAttempt::held);
    EXPECT_THAT(names_in(dir.path()), ::testing::UnorderedElementsAre(fs::path(dropped).filename().string(),
                                                                      fs::path(kept).filename().string()));
    kept_lock = keep.keep();
  }
  EXPECT_FALSE(fs::exists(dropped));
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(lock_seen_by_another(kept), LockAttempt::held) << "the lock goes with the descriptor";
  kept_lock.close();
  EXPECT_EQ(lock_seen_by_another(kept), LockAttempt::taken);

  TemporaryFile unlocked(target, {"write", target}, TemporaryFile::Lock::none);
  EXPECT_FALSE(unlocked.is_locked());
  EXPECT_EQ(lock_seen_by_another(unlocked.path()), LockAttempt::taken);
}

TEST(TemporaryFiles, AFailureToCreateOneNamesTheCallersAction) {
  testing::TempDir dir("temporary_files_test");
  const std::string e = testing::failure_of([&] {
    TemporaryFile temporary(dir / "absent/graph.pb", {"move", "a to b"});
  });
  EXPECT_NE(e, "") << "no failure";
  EXPECT_EQ(e, "Cannot move a to b: No such file or directory");
}

TEST(TemporaryFiles, OnlyThoseWhoseLockIsFreeAreRemoved) {
  testing::TempDir dir("temporary_files_test");
  const auto in_dir = [&](const std::string& name) { return dir / name; };

  // Owners alive: a writer in this process, one in another.
  TemporaryFile own(in_dir("labels.json"), {"write", "labels.json"});
  testing::LockHolder other_process(in_dir(temporary_name("model.json", "11111111111111111111111111111111")));
  // Owners gone: one killed while holding its lock, one whose lock nobody holds.
  testing::LockHolder killed(in_dir(temporary_name("model.json", "22222222222222222222222222222222")));
  killed.kill();
  std::ofstream(in_dir(temporary_name("graph.pb"))) << "half";
  std::ofstream(in_dir(".graph.pb.4242." + std::string(kRandom) + ".tmp")) << "an older worker's";
  // Gone, but named by the caller as one to keep.
  const std::string named = temporary_name("labels.txt", "33333333333333333333333333333333");
  std::ofstream(in_dir(named)) << "staged";
  // Not regular files, and files of other namings.
  fs::create_directory(in_dir(temporary_name("folder")));
  std::ofstream(in_dir("labels.json")) << "x";
#ifndef _WIN32  // Wine makes no symbolic links, and Windows keeps no FIFO
  fs::create_symlink(in_dir("labels.json"), in_dir(temporary_name("link")));
  testing::make_fifo(in_dir(temporary_name("fifo")));
#endif
  for (const std::string name : {"notes.tmp", ".labels.json.tmp"}) std::ofstream(in_dir(name)) << "x";

  remove_stale_temporaries(dir.path().string(), {named});

  std::vector<std::string> expected = {fs::path(own.path()).filename().string(),
                                       temporary_name("model.json", "11111111111111111111111111111111"),
                                       named,
                                       temporary_name("folder"),
                                       "labels.json",
                                       "notes.tmp",
                                       ".labels.json.tmp"};
#ifndef _WIN32
  for (const std::string name : {"link", "fifo"}) expected.push_back(temporary_name(name));
#endif
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  EXPECT_EQ(read_file_bytes(in_dir("labels.json")), "x") << "a link is not followed";
  EXPECT_NO_THROW(remove_stale_temporaries(dir / "absent"));
}

// Every writer of files that outlast a run clears its directory before it writes there.
TEST(TemporaryFiles, LeftoversOfWritersThatAreGoneGoWhenTheDirectoryIsNextWritten) {
  testing::TempDir dir("temporary_files_test");
  const std::string target = dir / "out/graph.pb";
  const std::string source = dir / "source.pb";
  const std::pair<std::string, std::function<void()>> writers[] = {
      {"write_file_atomically", [&] { write_file_atomically(target, "new"); }},
      {"StagedFile", [&] { StagedFile(target, "new").put_in_place(); }},
      {"move_file",
       [&] {
         write_file_atomically(source, "new");
         move_file(source, target);
       }},
  };
  for (const auto& [writer, write] : writers) {
    SCOPED_TRACE(writer);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    std::ofstream(dir / ("out/" + temporary_name("graph.pb"))) << "half";
    const TemporaryFile live(target, {"write", target});
    write();
    EXPECT_THAT(names_in(dir / "out"), ElementsAre(fs::path(live.path()).filename().string(), "graph.pb"));
  }
}

// A sweep may take a fresh temporary in the instant before its writer locks it; the
// writer must notice and start again, so that every temporary it goes on to use is the
// file its name names, and it is locked.
TEST(TemporaryFiles, NoTemporaryIsLostToAnotherProcessSweepingWithoutPause) {
  testing::TempDir dir("temporary_files_test");
  const std::string target = dir / "graph.pb";
  int lost = 0;
  int created = 0;
  {
    const testing::RepeatingProcess sweeper("remove_stale_temporaries", dir.path().string());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
      const TemporaryFile temporary(target, {"write", target});
      ++created;
      if (!temporary.is_locked() || !still_names(platform::kCurrentDirectory, temporary.path(), temporary.fd())) ++lost;
    }
  }
  EXPECT_EQ(lost, 0) << "of " << created;
}

}  // namespace
}  // namespace mlworker
