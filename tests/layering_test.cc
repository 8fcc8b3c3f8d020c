// The folders of src/ stand in layers, and a file includes only from its own folder or
// from a folder below it (a test may also use tests/support/ and the stand-ins):
//
//   jobs                          the jobs' C entry: everything below
//   retrain   label_image         the two jobs, neither including the other
//   host   bottlenecks   tf       siblings, none including another; tf/stand_ins on tf
//   launcher                      the process entry; loads the jobs, never includes them
//   job_contract                  the jobs library's C contract, below both its sides
//   common
//   platform                      what differs between Linux and Windows
//
// and no two files include each other, directly or through others.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace mlworker {
namespace {

namespace fs = std::filesystem;

const fs::path kSourceDir = MLWORKER_SOURCE_DIR;

// What each folder may include besides itself.
const std::map<std::string, std::set<std::string>> kBelow = {
    {"platform", {}},
    {"common", {"platform"}},
    {"job_contract", {"platform", "common"}},
    {"launcher", {"platform", "common", "job_contract"}},
    {"host", {"platform", "common"}},
    {"bottlenecks", {"platform", "common"}},
    {"tf", {"platform", "common"}},
    {"tf/stand_ins", {"platform", "common", "tf"}},
    {"retrain", {"platform", "common", "host", "bottlenecks", "tf"}},
    {"label_image", {"platform", "common", "host", "bottlenecks", "tf"}},
    {"jobs", {"platform", "common", "job_contract", "host", "bottlenecks", "tf", "retrain", "label_image"}},
};

// The folder of a path below src/: "tf/stand_ins" for the stand-ins, else the first part.
std::string folder_of(const std::string& path) {
  if (path.rfind("tf/stand_ins/", 0) == 0) return "tf/stand_ins";
  return path.substr(0, path.find('/'));
}

bool is_test(const std::string& path) { return path.size() > 8 && path.compare(path.size() - 8, 8, "_test.cc") == 0; }

// Every source file below src/ (as "folder/name") with the quoted includes it names.
std::map<std::string, std::vector<std::string>> includes_of_sources() {
  static const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::map<std::string, std::vector<std::string>> includes;
  for (const auto& entry : fs::recursive_directory_iterator(kSourceDir)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    std::vector<std::string>& names = includes[fs::relative(entry.path(), kSourceDir).generic_string()];
    std::ifstream file(entry.path());
    std::smatch match;
    for (std::string line; std::getline(file, line);) {
      if (std::regex_search(line, match, include)) names.push_back(match[1]);
    }
  }
  return includes;
}

TEST(Layering, NoFileIncludesFromAFolderAboveItsOwn) {
  const auto includes = includes_of_sources();
  ASSERT_GT(includes.size(), 100u) << "the sources are found at " << kSourceDir;
  std::vector<std::string> upward;
  for (const auto& [file, names] : includes) {
    const std::string folder = folder_of(file);
    const auto below = kBelow.find(folder);
    if (below == kBelow.end()) {
      upward.push_back(file + ": a folder the layers do not know");
      continue;
    }
    for (const std::string& name : names) {
      if (includes.count(name) == 0) continue;  // TensorFlow's, a library's, or tests/
      const std::string target = folder_of(name);
      if (target == folder || below->second.count(target) != 0) continue;
      if (is_test(file) && target == "tf/stand_ins") continue;
      upward.push_back(file + " includes " + name);
    }
  }
  EXPECT_THAT(upward, ::testing::IsEmpty());
}

TEST(Layering, NoTwoFilesIncludeEachOther) {
  const auto includes = includes_of_sources();
  enum class Mark { open, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::vector<std::string> loops;
  const std::function<void(const std::string&)> visit = [&](const std::string& file) {
    marks[file] = Mark::open;
    path.push_back(file);
    for (const std::string& name : includes.at(file)) {
      if (includes.count(name) == 0) continue;
      const auto mark = marks.find(name);
      if (mark == marks.end()) {
        visit(name);
      } else if (mark->second == Mark::open) {
        std::string loop;
        for (auto it = std::find(path.begin(), path.end(), name); it != path.end(); ++it) loop += *it + " -> ";
        loops.push_back(loop + name);
      }
    }
    path.pop_back();
    marks[file] = Mark::done;
  };
  for (const auto& [file, names] : includes) {
    if (marks.count(file) == 0) visit(file);
  }
  EXPECT_THAT(loops, ::testing::IsEmpty());
}

}  // namespace
}  // namespace mlworker
