#include "common/link_target.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "common/files.h"
#include "support/failure_text.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;

// A directory of files and links, each link remembered to check that it stays.
class Layout {
 public:
  Layout() { fs::create_directories(temp.path() / "b/sub"); }

  std::string path(const std::string& name) const { return temp / name; }
  // Makes `name` a link to `target` and remembers it, to check that it stays.
  void link(const std::string& name, const std::string& target) {
    fs::create_symlink(target, path(name));
    links[name] = target;
  }
  void file(const std::string& name, const std::string& bytes, fs::perms perms) {
    write_file_atomically(path(name), bytes);
    fs::permissions(path(name), perms);
  }
  void expect_links_unchanged() const {
    for (const auto& [name, target] : links) {
      EXPECT_TRUE(fs::is_symlink(path(name))) << name;
      EXPECT_EQ(fs::read_symlink(path(name)).string(), target) << name;
    }
  }
  // The names in a directory that are temporaries left behind.
  std::vector<std::string> temporaries_in(const std::string& dir) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(path(dir))) {
      if (is_temporary_name(entry.path().filename().string())) found.push_back(entry.path().string());
    }
    return found;
  }

  testing::TempDir temp{"link_target_test"};
  std::map<std::string, std::string> links;
};

using fs::perms;

TEST(LinkTarget, TheFileALinkLeadsToIsReplacedAndTheLinkStays) {
  struct Case {
    const char* name;
    std::function<void(Layout&)> arrange;
    std::string written;               // relative to the layout's directory
    std::optional<perms> permissions;  // kept from the file replaced
    std::string output = "out.json";
  };
  const Case cases[] = {
      {"a plain file keeps its mode",
       [](Layout& t) { t.file("out.json", "old", perms::owner_read | perms::owner_write | perms::group_read); },
       "out.json", perms::owner_read | perms::owner_write | perms::group_read},
      {"an absolute link to a read-only file",
       [](Layout& t) {
         t.file("b/result.json", "old", perms::owner_read | perms::others_read);
         t.link("out.json", t.path("b/result.json"));
       },
       "b/result.json", perms::owner_read | perms::others_read},
      {"relative links in a row",
       [](Layout& t) {
         t.file("b/sub/final.json", "old", perms::owner_all);
         t.link("out.json", "b/mid.json");
         t.link("b/mid.json", "sub/final.json");
       },
       "b/sub/final.json", perms::owner_all},
      {"a dangling link gets its target", [](Layout& t) { t.link("out.json", "b/new.json"); }, "b/new.json",
       std::nullopt},
      // The link's ".." is read from where the linked directory really is, b/sub, not
      // from the directory link's own place.
      {"a relative link in a linked directory",
       [](Layout& t) {
         t.link("d", "b/sub");
         t.link("b/sub/out.json", "../r.json");
       },
       "b/r.json", std::nullopt, "d/out.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout t;
    c.arrange(t);
    const std::string output = t.path(c.output);

    write_file_through_links(output, "new result");

    EXPECT_TRUE(fs::equivalent(final_link_target(output), t.path(c.written)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.path(c.written))));
    EXPECT_EQ(read_file_bytes(t.path(c.written)), "new result");
    if (c.permissions) {
      EXPECT_EQ(fs::status(t.path(c.written)).permissions(), *c.permissions);
    }
    t.expect_links_unchanged();
    EXPECT_THAT(t.temporaries_in(fs::path(c.written).parent_path().string()), ::testing::IsEmpty());
  }
}

// Each works as root too, which no permission bit would stop.
TEST(LinkTarget, AFileThatCannotBeCreatedThereFailsNamingItsDirectory) {
  Layout t;
  const auto path = [&](const std::string& name) { return t.path(name); };
  t.file("b/file", "a file", perms::owner_read | perms::owner_write);
  t.link("to-missing", "b/missing/x.json");
  t.link("through-file", path("b/file/x.json"));
  t.link("to-dir", "b/sub");
  t.link("loop-a", "loop-b");
  t.link("loop-b", "loop-a");
  struct Case {
    std::string output, failure;
  };
  const Case cases[] = {
      {path("to-missing"), "Cannot write " + path("to-missing") + " (a link to " + path("b/missing/x.json") +
                               ") into the directory " + path("b/missing") + ": No such file or directory"},
      {path("through-file"), "Cannot write " + path("through-file") + " (a link to " + path("b/file/x.json") +
                                 ") into the directory " + path("b/file") + ": Not a directory"},
      {path("none/x.json"),
       "Cannot write " + path("none/x.json") + " into the directory " + path("none") + ": No such file or directory"},
      {path("to-dir"), "Cannot replace " + path("b/sub") + ": Is a directory"},
      {path("loop-a"), "Cannot write " + path("loop-a") + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::failure_of([&] { write_file_through_links(c.output, "new result"); }), c.failure);
  }
  t.expect_links_unchanged();
  EXPECT_EQ(read_file_bytes(path("b/file")), "a file");
  EXPECT_FALSE(fs::exists(path("b/missing")));
  EXPECT_THAT(t.temporaries_in("b"), ::testing::IsEmpty());
  EXPECT_THAT(t.temporaries_in("b/sub"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace mlworker
