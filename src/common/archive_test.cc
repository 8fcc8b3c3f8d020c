#include "common/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>

#include "common/failure.h"
#include "common/files.h"
#include "support/archives.h"
#include "support/failure_text.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveMember;
using testing::directory_member;
using testing::file_member;
using testing::hardlink_member;
using ::testing::HasSubstr;
using testing::make_tgz;
using testing::symlink_member;

// A scene for one extraction: <root>/target receives the archive, <root>/outside holds
// a file that no archive may touch, and nothing else may appear in <root>.
class ExtractTgz : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(target());
    fs::create_directory(outside());
    write_file_atomically(victim(), "original");
  }

  std::string target() const { return root_ / "target"; }
  std::string outside() const { return root_ / "outside"; }
  std::string victim() const { return root_ / "outside/victim"; }

  std::string archive_of(const std::vector<ArchiveMember>& members) {
    const std::string path = root_ / "archive.tgz";
    write_file_atomically(path, make_tgz(members));
    return path;
  }

  std::set<std::string> names_in(const std::string& dir) const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  }

  // Nothing new beside the target, the outside file as it was and not linked to.
  void expect_outside_untouched() const {
    EXPECT_EQ(names_in(root_.path().string()), (std::set<std::string>{"archive.tgz", "outside", "target"}));
    EXPECT_EQ(names_in(outside()), std::set<std::string>{"victim"});
    EXPECT_EQ(read_file_bytes(victim()), "original");
    EXPECT_EQ(fs::hard_link_count(victim()), 1u);
  }

  testing::TempDir root_{"archive_test"};
};

TEST_F(ExtractTgz, ExtractsFilesDirectoriesAndLinksThatStayInside) {
  const std::string archive = archive_of({
      file_member("graph.pb", "graph bytes"),
      directory_member("sub/"),
      file_member("sub/labels.txt", "cats\ndogs\n"),
      file_member("deep/er/file", "implied parents"),
      symlink_member("sub/link", "../graph.pb"),
      symlink_member("sub/here", "labels.txt"),
      hardlink_member("copy.pb", "graph.pb"),
  });
  extract_tgz(archive, target());

  EXPECT_EQ(read_file_bytes(target() + "/graph.pb"), "graph bytes");
  EXPECT_EQ(read_file_bytes(target() + "/sub/labels.txt"), "cats\ndogs\n");
  EXPECT_EQ(read_file_bytes(target() + "/deep/er/file"), "implied parents");
  EXPECT_TRUE(fs::is_symlink(target() + "/sub/link"));
  EXPECT_EQ(fs::read_symlink(target() + "/sub/link"), "../graph.pb");
  EXPECT_EQ(read_file_bytes(target() + "/sub/link"), "graph bytes");
  EXPECT_EQ(read_file_bytes(target() + "/sub/here"), "cats\ndogs\n");
  EXPECT_TRUE(fs::equivalent(target() + "/copy.pb", target() + "/graph.pb"));
  expect_outside_untouched();
}

TEST_F(ExtractTgz, TargetGivenThroughALinkOrDotsStillWorks) {
  fs::create_directory_symlink("target", root_ / "alias");
  const std::string archive = archive_of({file_member("a/b.txt", "b"), symlink_member("a/up", "../a/b.txt")});
  extract_tgz(archive, root_ / "outside/../alias");
  EXPECT_EQ(read_file_bytes(target() + "/a/b.txt"), "b");
  EXPECT_EQ(read_file_bytes(target() + "/a/up"), "b");
  fs::remove(root_ / "alias");
  expect_outside_untouched();
}

struct HostileArchive {
  std::string what;
  std::vector<ArchiveMember> members;
  std::string member_in_text;  // the refused member, as the failure names it
};

class ExtractTgzRefuses : public ExtractTgz, public ::testing::WithParamInterface<HostileArchive> {};

TEST_P(ExtractTgzRefuses, WithAWorkerErrorAndNothingWrittenOutside) {
  const HostileArchive& c = GetParam();
  std::vector<ArchiveMember> members = c.members;
  // Absolute names point into this test's own scene, never at the real /tmp.
  for (ArchiveMember& m : members) {
    for (std::string* text : {&m.name, &m.content}) {
      const size_t at = text->find("@OUTSIDE@");
      if (at != std::string::npos) text->replace(at, 9, outside());
    }
  }
  const std::string archive = archive_of(members);
  const std::string e = testing::failure_of([&] { extract_tgz(archive, target()); });
  EXPECT_NE(e, "") << c.what << ": extracted without complaint";
  EXPECT_THAT(e, HasSubstr(archive)) << c.what;
  if (!c.member_in_text.empty()) {
    EXPECT_THAT(e, HasSubstr(c.member_in_text)) << c.what;
  }
  expect_outside_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    HostileMembers, ExtractTgzRefuses,
    ::testing::Values(
        HostileArchive{"dot-dot name", {file_member("../evil", "x")}, "../evil"},
        HostileArchive{"dot-dot inside a name", {file_member("a/../../evil", "x")}, "a/../../evil"},
        HostileArchive{"dot-dot after a good file",
                       {file_member("ok", "ok"), file_member("../outside/victim", "x")},
                       "../outside/victim"},
        HostileArchive{"absolute name", {file_member("@OUTSIDE@/evil", "x")}, "/evil"},
        HostileArchive{"absolute name of the outside file", {file_member("@OUTSIDE@/victim", "x")}, "/victim"},
        HostileArchive{"symlink to /etc", {symlink_member("etc", "/etc")}, "etc"},
        HostileArchive{"symlink up two levels", {symlink_member("sub/up", "../..")}, "sub/up"},
        HostileArchive{"symlink up one level from the top", {symlink_member("up", "..")}, "up"},
        HostileArchive{"symlink out, then the outside file through it",
                       {symlink_member("out", "../outside"), file_member("out/victim", "x")},
                       "out"},
        // Each link stays inside when read as text, but "x/y" is itself a link to the
        // top, so "a" really leads one level above it.
        HostileArchive{"chained symlinks, then a file through them",
                       {symlink_member("x/y", ".."), symlink_member("a", "x/y/.."), file_member("a/evil", "x")},
                       ""},
        HostileArchive{"chained symlinks alone", {symlink_member("x/y", ".."), symlink_member("a", "x/y/..")}, ""},
        HostileArchive{"chained symlinks, outer one first",
                       {directory_member("x/"), symlink_member("a", "x/y/.."), symlink_member("x/y", "..")},
                       ""},
        // "a" still leads inside when it is written; "x/y" turns it outward afterwards.
        HostileArchive{"chained symlinks, outer one first, then a file through them",
                       {directory_member("x/"), symlink_member("a", "x/y/.."), symlink_member("x/y", ".."),
                        file_member("a/outside/victim", "x")},
                       ""},
        HostileArchive{"chained symlinks to a name that does not exist",
                       {symlink_member("x/y", ".."), symlink_member("dangling", "x/y/../evil")},
                       "dangling"},
        HostileArchive{"hardlink up", {hardlink_member("h", "../outside/victim")}, "h"},
        HostileArchive{"hardlink to an absolute path", {hardlink_member("h", "@OUTSIDE@/victim")}, "h"},
        HostileArchive{
            "hardlink through a symlink",
            {symlink_member("x/y", ".."), symlink_member("a", "x/y/.."), hardlink_member("h", "a/outside/victim")},
            ""},
        // A second name for a link, in a directory from which its text leads elsewhere.
        HostileArchive{"hardlink to a symlink from another directory",
                       {file_member("x", "x"), symlink_member("sub/l", "../x"), hardlink_member("l2", "sub/l")},
                       "l2"}),
    [](const ::testing::TestParamInfo<HostileArchive>& param_info) {
      std::string name;
      for (char c : param_info.param.what) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(ExtractTgz, DamagedArchivesFailNamingTheArchive) {
  const std::string whole = make_tgz(std::vector<std::pair<std::string, std::string>>{
      {"graph.pb", std::string(200000, 'g')}, {"more.pb", std::string(200000, 'm')}});
  struct Case {
    std::string what;
    std::string bytes;
  };
  std::string flipped = whole;
  for (size_t i = flipped.size() / 3; i < flipped.size() / 3 + 16; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  for (const Case& c : std::vector<Case>{{"cut short", whole.substr(0, whole.size() / 2)},
                                         {"cut in the gzip header", whole.substr(0, 6)},
                                         {"bytes flipped", flipped},
                                         {"not gzip", "<html>Not Found</html>\n"},
                                         {"empty", ""},
                                         // libarchive gives no error text for this one
                                         {"gzip cut inside its first block",
                                          std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\xed\xd1\xbb\x00\x00", 13)}}) {
    SCOPED_TRACE(c.what);
    const std::string path = root_ / "archive.tgz";
    write_file_atomically(path, c.bytes);
    const std::string e = testing::failure_of([&] { extract_tgz(path, target()); });
    EXPECT_NE(e, "") << "extracted without complaint";
    EXPECT_THAT(e, HasSubstr(path));
    expect_outside_untouched();
  }
}

// A gzip bomb in small: a megabyte of zeros is about a kilobyte compressed.
TEST_F(ExtractTgz, StopsAtTheByteAndMemberCeilingsBeforeTheMemberThatPassesThem) {
  const std::vector<ArchiveMember> members = {file_member("graph.pb", std::string(1000, 'g')), directory_member("d/"),
                                              file_member("d/zeros", std::string(1 << 20, '\0'))};
  const std::string archive = archive_of(members);
  ASSERT_LT(fs::file_size(archive), 10000u);
  struct Case {
    ExtractionLimits limits;
    std::string failure;
  };
  for (const Case& c : std::vector<Case>{
           {{1000 + (1 << 20) - 1, 10}, "expands to more than the 1049575 bytes the worker extracts"},
           {{10 << 20, 2}, "holds more than the 2 members the worker extracts"},
       }) {
    SCOPED_TRACE(c.failure);
    fs::remove_all(target());
    fs::create_directory(target());
    const std::string e = testing::failure_of([&] { extract_tgz(archive, target(), c.limits); });
    EXPECT_NE(e, "") << "extracted without complaint";
    EXPECT_EQ(e, "Archive " + archive + " " + c.failure);
    EXPECT_TRUE(fs::exists(target() + "/graph.pb"));
    EXPECT_FALSE(fs::exists(target() + "/d/zeros"));
    expect_outside_untouched();
  }
  // At the ceilings exactly, everything arrives.
  fs::remove_all(target());
  fs::create_directory(target());
  extract_tgz(archive, target(), {1000 + (1 << 20), 3});
  EXPECT_EQ(fs::file_size(target() + "/d/zeros"), std::uintmax_t{1} << 20);
}

// The data directory, which holds both the downloaded archive and its target, may be
// named beyond ASCII, and so may a member.
TEST_F(ExtractTgz, ArchiveTargetAndMembersNamedBeyondAscii) {
  const std::string folder = path_join(root_.path().u8string(), "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
  const std::string into = path_join(folder, "\xce\xb1");
  ensure_dir_exists(into);
  const std::string archive = path_join(folder,
                                        "m\xc3\xb6"
                                        "del.tgz");
  write_file_atomically(archive, make_tgz({file_member("\xce\xb2/\xc3\xbc.txt", "bytes")}));
  extract_tgz(archive, into);
  EXPECT_EQ(read_file_bytes(path_join(path_join(into, "\xce\xb2"), "\xc3\xbc.txt")), "bytes");
}

TEST_F(ExtractTgz, MissingArchiveOrTargetFailsNamingIt) {
  const std::string archive = archive_of({file_member("a", "a")});
  EXPECT_THAT(testing::failure_of([&] { extract_tgz(root_ / "no-such.tgz", target()); }), HasSubstr("no-such.tgz"));
  EXPECT_THAT(testing::failure_of([&] { extract_tgz(archive, root_ / "no-such-dir"); }), HasSubstr("no-such-dir"));
}

}  // namespace
}  // namespace mlworker
