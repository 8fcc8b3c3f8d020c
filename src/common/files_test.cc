#include "common/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <optional>

#include "common/failure.h"
#include "common/random_id.h"
#include "common/scoped_file_path.h"
#include "support/failure_text.h"
#include "support/fifo.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Files : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::vector<std::string> names_in(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  const fs::path dir_ = fs::temp_directory_path() / ("files-test-" + random_uuid_hex());
};

TEST_F(Files, WriteAtomicallyCreatesThenReplacesAndLeavesNothingElse) {
  const std::string target = path("model.json");
  write_file_atomically(target, "first, and longer than the second");
  EXPECT_EQ(read_file_bytes(target), "first, and longer than the second");
  write_file_atomically(target, std::string("sec\0nd", 6));
  EXPECT_EQ(read_file_bytes(target), std::string("sec\0nd", 6));
  write_file_atomically(target, "");
  EXPECT_EQ(read_file_bytes(target), "");
  EXPECT_THAT(names_in(dir_), ElementsAre("model.json"));
}

TEST_F(Files, WriteAtomicallyIntoAMissingDirectoryFailsNamingThePath) {
  const std::string target = path("absent/model.json");
  const std::string e = testing::failure_of([&] { write_file_atomically(target, "x"); });
  EXPECT_NE(e, "") << "no failure";
  EXPECT_THAT(e, HasSubstr(target));
  EXPECT_THAT(e, HasSubstr("No such file or directory"));
  EXPECT_THAT(names_in(dir_), ElementsAre());
}

TEST_F(Files, WriteAtomicallyOverADirectoryFailsAndLeavesItAndNoTemporaryFile) {
  const std::string target = path("model.json");
  ensure_dir_exists(target + "/inside");
  const std::string e = testing::failure_of([&] { write_file_atomically(target, "x"); });
  EXPECT_NE(e, "") << "no failure";
  EXPECT_THAT(e, HasSubstr("Cannot replace " + target + ": "));
  EXPECT_THAT(names_in(dir_), ElementsAre("model.json"));
  EXPECT_THAT(names_in(target), ElementsAre("inside"));
}

TEST_F(Files, StagedFileStaysOutOfSightUntilPutInPlaceAndGoesWhenNot) {
  const std::string target = path("labels.txt");
  write_file_atomically(target, "old\n");
  {
    StagedFile staged(target, "new\n");
    EXPECT_EQ(read_file_bytes(target), "old\n");
    EXPECT_EQ(names_in(dir_).size(), 2u) << "the staged bytes wait beside the target";
    staged.put_in_place();
  }
  EXPECT_EQ(read_file_bytes(target), "new\n");
  { StagedFile abandoned(target, "never\n"); }
  EXPECT_EQ(read_file_bytes(target), "new\n");
  EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt"));
}

TEST_F(Files, ReadingWhatIsNoFileSaysWhy) {
  ensure_dir_exists(path("folder"));
  const std::pair<std::string, std::string> cases[] = {
      {path("absent.json"), "No such file or directory"},
      {path("folder"), "it is a directory"},
  };
  for (const auto& [target, reason] : cases) {
    const std::string e = testing::failure_of([&] { read_file_bytes(target); });
    EXPECT_NE(e, "") << "read " << target;
    EXPECT_THAT(e, HasSubstr(target));
    EXPECT_THAT(e, HasSubstr(reason));
  }
}

// What the worker is handed (a user model's files) is read only from a regular file of
// bounded size; anything else fails at once, without waiting or reading on.
TEST_F(Files, ReadingARegularFileRefusesWhatIsNotOneOrTooLarge) {
  write_file_atomically(path("ten.txt"), "0123456789");
  ensure_dir_exists(path("folder"));
#ifndef _WIN32  // Windows keeps no FIFO, and Wine makes no symbolic links
  testing::make_fifo(path("fifo"));
  fs::create_symlink(path("ten.txt"), path("link_to_ten"));
  fs::create_symlink("/dev/zero", path("link_to_zero"));
  fs::create_symlink(path("fifo"), path("link_to_fifo"));
#endif
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string outcome;  // the bytes read, or part of the failure
  };
  const std::string not_regular = "is not a regular file";
  const std::string too_large = "is larger than the limit of 9 bytes";
  for (const Case& c : std::vector<Case>{
           {path("ten.txt"), 10, "0123456789"},
           {path("ten.txt"), 11, "0123456789"},
           {path("ten.txt"), 9, too_large},
           {path("folder"), 9, not_regular},
#ifdef _WIN32
           {"NUL", 9, not_regular},
#else
           {path("link_to_ten"), 10, "0123456789"},
           {path("link_to_ten"), 9, too_large},
           // Files under /proc announce a size of 0: the limit holds for what arrives.
           {"/proc/self/status", 9, too_large},
           {"/dev/zero", 9, not_regular},
           {path("link_to_zero"), 1u << 30, not_regular},
           {path("fifo"), 9, not_regular},
           {path("link_to_fifo"), 9, not_regular},
#endif
           {path("absent"), 9, "Cannot open " + path("absent") + ": No such file or directory"},
       }) {
    SCOPED_TRACE(c.path);
    try {
      EXPECT_EQ(read_regular_file(c.path, c.limit, "Labels file"), c.outcome);
    } catch (const WorkerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.outcome));
      if (c.outcome == not_regular || c.outcome == too_large) {
        EXPECT_EQ(e.what(), "Labels file " + c.path + " " + c.outcome);
      }
    }
  }
}

TEST_F(Files, EnsureDirExistsCreatesParentsAndRefusesAFileInTheWay) {
  const std::string nested = path("a/b/c");
  ensure_dir_exists(nested);
  ensure_dir_exists(nested);  // already there: nothing to do
  EXPECT_TRUE(fs::is_directory(nested));

  write_file_atomically(path("plain"), "x");
  EXPECT_THROW(ensure_dir_exists(path("plain")), WorkerError);
  EXPECT_THROW(ensure_dir_exists(path("plain/below")), WorkerError);
}

TEST_F(Files, RmtreeRemovesATreeAndIsSilentAboutAMissingOne) {
  ensure_dir_exists(path("work/bottleneck/cats"));
  write_file_atomically(path("work/bottleneck/cats/1.jpg_inception_v3.txt"), "0.1,0.2");
  write_file_atomically(path("work/top.txt"), "x");
  rmtree(path("work"));
  EXPECT_FALSE(path_exists(path("work")));
  EXPECT_NO_THROW(rmtree(path("work")));
  EXPECT_NO_THROW(rmtree(path("never/was/here")));
}

// A directory on another file system than the test's own, for moves that must copy;
// nothing when there is none.
std::optional<fs::path> other_file_system_than([[maybe_unused]] const fs::path& dir) {
#ifdef _WIN32
  return std::nullopt;  // a second volume is no part of a test machine
#else
  struct stat own {};
  struct stat other {};
  const fs::path candidate = "/dev/shm";
  if (::stat(dir.c_str(), &own) != 0 || ::stat(candidate.c_str(), &other) != 0 || own.st_dev == other.st_dev ||
      ::access(candidate.c_str(), W_OK) != 0) {
    return std::nullopt;
  }
  return candidate;
#endif
}

TEST_F(Files, MoveFileReplacesTheTargetWithinAndAcrossFileSystems) {
  std::vector<fs::path> source_dirs = {dir_};
  if (const auto other = other_file_system_than(dir_)) source_dirs.push_back(*other);
  for (const fs::path& source_dir : source_dirs) {
    SCOPED_TRACE(source_dir);
    const ScopedFilePath source((source_dir / ("source-" + random_uuid_hex())).string());
    write_file_atomically(source.path(), "the graph");
    write_file_atomically(path("graph.pb"), "an older graph");
    move_file(source.path(), path("graph.pb"));
    EXPECT_EQ(read_file_bytes(path("graph.pb")), "the graph");
    EXPECT_FALSE(path_exists(source.path()));
    EXPECT_THAT(names_in(dir_), ElementsAre("graph.pb")) << "no temporary file stays";
  }
}

TEST_F(Files, AFailedMoveAcrossFileSystemsLeavesTheTargetTheSourceAndNoTemporaryFile) {
  const auto other = other_file_system_than(dir_);
  if (!other) GTEST_SKIP() << "no second file system to move across";
  const ScopedFilePath guard((*other / ("source-" + random_uuid_hex())).string());
  const std::string& source = guard.path();
  write_file_atomically(source, "the graph");
  struct Case {
    std::string what;
    std::string target;
  };
  ensure_dir_exists(path("occupied/graph.pb/inside"));
  for (const Case& c : std::vector<Case>{
           {"the target's directory is missing", path("absent/graph.pb")},
           {"the copy cannot replace a directory", path("occupied/graph.pb")},
       }) {
    SCOPED_TRACE(c.what);
    const std::string e = testing::failure_of([&] { move_file(source, c.target); });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_THAT(e, HasSubstr("Cannot move " + source + " to " + c.target + ": "));
    EXPECT_EQ(read_file_bytes(source), "the graph");
  }
  EXPECT_THAT(names_in(dir_), ElementsAre("occupied"));
  EXPECT_THAT(names_in(path("occupied")), ElementsAre("graph.pb")) << "no temporary file stays";
  EXPECT_THAT(names_in(path("occupied/graph.pb")), ElementsAre("inside"));
}

// Windows drops a name's trailing dots and blanks, so such a name is no plain name there.
#ifdef _WIN32
constexpr bool kTrailingDotsKept = false;
#else
constexpr bool kTrailingDotsKept = true;
#endif

TEST(PlainFileName, StaysInsideItsDirectory) {
  const std::pair<std::string, bool> cases[] = {
      {"17.jpg", true},
      {"abc", true},
      {".hidden", true},
      {"...", kTrailingDotsKept},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/etc", false},
      {"../x", false},
      {"x/", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, plain] : cases) EXPECT_EQ(is_plain_file_name(name), plain) << ::testing::PrintToString(name);
}

TEST(PlainRelativePath, StaysBelowItsDirectory) {
  const std::pair<std::string, bool> cases[] = {
      {"colours", true},
      {"team/colours", true},
      {"a/b/c", true},
      {".team/...", kTrailingDotsKept},
      {"", false},
      {"/", false},
      {"/team/colours", false},
      {"team/", false},
      {"team//colours", false},
      {"./colours", false},
      {"team/./colours", false},
      {"team/..", false},
      {"team/../../outside", false},
      {"..", false},
      {std::string("team/co\0lours", 13), false},
  };
  for (const auto& [path, plain] : cases) {
    EXPECT_EQ(is_plain_relative_path(path), plain) << ::testing::PrintToString(path);
  }
}

}  // namespace
}  // namespace mlworker
