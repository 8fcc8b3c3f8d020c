// A model directory's files and its directory of training curves change as one step:
// whatever fails or dies on the way, a reader sees the earlier model or the new one,
// whole. The faults come through the file-system seam; a death is a forked child that
// ends at the chosen call (Linux only: Windows makes no copy of a running process).
#include "host/model_replacement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "common/files.h"
#include "host/model_access.h"
#include "platform/process.h"
#include "support/failure_text.h"
#include "support/fifo.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::failure_of;
using ::testing::HasSubstr;

constexpr const char* kModelFiles[] = {"model_graph.pb", "labels.txt", "model.json"};

// The model of export `n`: each file says which export wrote it.
std::vector<std::string> model_contents(int n) {
  const std::string id = std::to_string(n);
  return {"graph " + id, "label " + id + "\n", R"({"export": )" + id + "}"};
}

std::vector<ReplacedFile> model_files(const std::vector<std::string>& contents) {
  return {{kModelFiles[0], contents[0]}, {kModelFiles[1], contents[1]}, {kModelFiles[2], contents[2]}};
}

// The training directory of export `n`, by relative path: the files of each export
// have names of their own, as event files do.
std::map<std::string, std::string> training_contents(int n) {
  const std::string id = std::to_string(n);
  return {{"train/events." + id, "train " + id}, {"validation/events." + id, "validation " + id}};
}

// The regular files below `dir` by relative path; anything else is marked.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    if (entry.symlink_status().type() == fs::file_type::regular) {
      tree[name] = read_file_bytes(entry.path().string());
    } else if (entry.symlink_status().type() != fs::file_type::directory) {
      tree[name] = "(not a file)";
    }
  }
  return tree;
}

// Writes the training directory of export `n` at `dir`, to be copied from.
std::string training_source(const std::string& dir, int n) {
  for (const auto& [name, bytes] : training_contents(n)) {
    ensure_dir_exists(fs::path(path_join(dir, name)).parent_path().string());
    write_file_atomically(path_join(dir, name), bytes);
  }
  return dir;
}

// The export whose files and training directory the directory holds, or -1 for
// anything but one whole model.
int whole_model_in(const std::string& dir) {
  std::vector<std::string> found;
  for (const char* name : kModelFiles) {
    const std::string path = path_join(dir, name);
    if (!is_regular_file(path)) return -1;
    found.push_back(read_file_bytes(path));
  }
  if (found[0].rfind("graph ", 0) != 0) return -1;
  const int n = std::atoi(found[0].c_str() + 6);
  const std::string training = path_join(dir, "training");
  if (!fs::is_directory(fs::symlink_status(training)) || tree_of(training) != training_contents(n)) return -1;
  return found == model_contents(n) ? n : -1;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Fails or ends the process at one call of the seam, counting from 1.
class FaultyFiles : public ReplacementFiles {
 public:
  enum class Fault { none, fail, fail_from_then_on, die };

  FaultyFiles(int at_call, Fault fault, int error_number = EIO)
      : at_call_(at_call), fault_(fault), error_number_(error_number) {}

  int calls() const { return calls_; }

  bool refuse_links = false;  // as a file system that makes no hard links

  int write(const std::string& path, std::string_view bytes) override {
    if (const int e = fault()) return e;
    return ReplacementFiles::write(path, bytes);
  }
  int copy(const std::string& from, const std::string& to) override {
    if (const int e = fault()) return e;
    return ReplacementFiles::copy(from, to);
  }
  int make_directory(const std::string& path) override {
    if (const int e = fault()) return e;
    return ReplacementFiles::make_directory(path);
  }
  int remove_tree(const std::string& path) override {
    if (const int e = fault()) return e;
    return ReplacementFiles::remove_tree(path);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (const int e = fault()) return e;
    return ReplacementFiles::rename(from, to);
  }
  int link(const std::string& existing, const std::string& new_path) override {
    if (const int e = fault()) return e;
    // vfat's answer, and that of many FUSE mounts.
    if (refuse_links) return EPERM;
    return ReplacementFiles::link(existing, new_path);
  }
  int remove(const std::string& path) override {
    if (const int e = fault()) return e;
    return ReplacementFiles::remove(path);
  }
  int flush_directory(const std::string& dir) override {
    if (const int e = fault()) return e;
    return ReplacementFiles::flush_directory(dir);
  }

 private:
  int fault() {
    ++calls_;
    if (fault_ == Fault::die && calls_ == at_call_) platform::exit_now(0);
    if (fault_ == Fault::fail && calls_ == at_call_) return error_number_;
    if (fault_ == Fault::fail_from_then_on && calls_ >= at_call_) return error_number_;
    return 0;
  }

  int at_call_;
  Fault fault_;
  int error_number_;
  int calls_ = 0;
};

class ModelReplacement : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = dir_root_ / "model";
    ensure_dir_exists(dir_);
  }

  ReplacementOptions options(ReplacementFiles& files) const {
    ReplacementOptions o;
    o.files = &files;
    o.waiting.pause = [](std::chrono::milliseconds) {};
    return o;
  }

  // Export `n`: its three files and its training directory.
  void replace_with(int n, const ReplacementOptions& o = {}) {
    const std::string source = training_source(dir_root_ / ("source." + std::to_string(n)), n);
    replace_files(dir_, model_files(model_contents(n)), {{"training", source}}, o);
  }
  void write_model(int n) { replace_with(n); }

  // What the next job finds: the record completed, the leftovers swept.
  int model_after_recovery() {
    ModelAccess access;
    const DirectoryLock lock = lock_model_for_writing(dir_, access);
    return whole_model_in(dir_);
  }

  void expect_only_the_model_is_left() {
    EXPECT_THAT(names_in(dir_),
                ElementsAre(".mlworker-lock", "labels.txt", "model.json", "model_graph.pb", "training"));
  }

  // The calls of the seam a whole replacement makes, of a model by another or of none.
  int calls_of_a_replacement(bool first_model = false, bool refuse_links = false) {
    if (!first_model) write_model(1);
    FaultyFiles counting(0, FaultyFiles::Fault::none);
    counting.refuse_links = refuse_links;
    replace_with(2, options(counting));
    return counting.calls();
  }

  // What a reader that takes no lock finds where no record stands: one export's files,
  // or none of a first model's.
  void expect_whole_without_a_record(bool first_model) {
    if (has_interrupted_replacement(dir_)) return;
    const int model = whole_model_in(dir_);
    if (first_model && model == -1) {
      for (const char* name : kModelFiles) EXPECT_FALSE(path_exists(path_join(dir_, name))) << name;
      EXPECT_FALSE(path_exists(path_join(dir_, "training")));
    } else {
      EXPECT_TRUE(model == 2 || (!first_model && model == 1)) << "a mix without a record";
    }
  }

  testing::TempDir dir_root_{"replacement"};
  std::string dir_;
};

TEST_F(ModelReplacement, ReplacesEveryFileAndLeavesNothingElse) {
  write_model(1);
  EXPECT_EQ(whole_model_in(dir_), 1);
  write_model(2);
  EXPECT_EQ(whole_model_in(dir_), 2);
  EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt", "model.json", "model_graph.pb", "training"));
}

// Paths are UTF-8 on every platform: a directory is copied into a replacement from below
// a folder named beyond ASCII, with such names inside (on Windows, read in the ANSI code
// page, the folder's name would be another's, or none).
TEST(ModelReplacementPaths, ADirectoryIsCopiedFromAndIntoFoldersNamedBeyondAscii) {
  testing::TempDir root;
  const std::string folder = path_join(root.path().u8string(), "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
  const std::string source = path_join(folder, "\xce\xb1");
  const std::string model = path_join(folder,
                                      "m\xc3\xb6"
                                      "del");
  ensure_dir_exists(path_join(source, "\xce\xb2"));
  write_file_atomically(path_join(path_join(source, "\xce\xb2"), "\xc3\xbc.txt"), "bytes");
  ensure_dir_exists(model);
  replace_files(model, {{"model.json", "{}"}}, {{"training", source}});
  EXPECT_EQ(read_file_bytes(path_join(path_join(path_join(model, "training"), "\xce\xb2"), "\xc3\xbc.txt")), "bytes");
  EXPECT_EQ(read_file_bytes(path_join(model, "model.json")), "{}");
}

// A directory is replaced whatever stood in its place, and goes with no source; a
// source holding anything but files and directories changes nothing.
TEST_F(ModelReplacement, ADirectoryReplacesWhateverStoodThereOrGoes) {
  const std::string outside = dir_root_ / "outside";
  ensure_dir_exists(outside);
  write_file_atomically(path_join(outside, "keep"), "kept");
  const std::string training = path_join(dir_, "training");
  const std::function<void()> earlier[] = {
      [&] { write_file_atomically(training, "a file"); },
      [&] { fs::create_directory_symlink(outside, training); },
      [&] { training_source(training, 7); },
  };
  for (const auto& make_earlier : earlier) {
    rmtree(dir_);
    ensure_dir_exists(dir_);
    make_earlier();
    write_model(3);
    EXPECT_EQ(whole_model_in(dir_), 3);
    EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt", "model.json", "model_graph.pb", "training"));

    replace_files(dir_, model_files(model_contents(4)), {{"training", ""}});
    EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt", "model.json", "model_graph.pb"));
  }
  EXPECT_EQ(read_file_bytes(path_join(outside, "keep")), "kept") << "a link is replaced, never followed";

  write_model(5);
  const std::string source = dir_root_ / "hostile";
  training_source(source, 6);
  testing::make_fifo(path_join(source, "train/fifo"));
  EXPECT_THAT(failure_of([&] {
                replace_files(dir_, model_files(model_contents(6)), {{"training", source}});
              }),
              HasSubstr("train/fifo: it is not a regular file or a directory"));
  EXPECT_EQ(whole_model_in(dir_), 5);
  EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt", "model.json", "model_graph.pb", "training"));
}

#ifndef _WIN32
TEST_F(ModelReplacement, AProcessDyingAtAnyCallLeavesAModelTheNextJobCompletesWhole) {
  bool saw_old = false, saw_new = false;
  for (const auto& [first_model, refuse_links] :
       std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}}) {
    rmtree(dir_);
    ensure_dir_exists(dir_);
    const int calls = calls_of_a_replacement(first_model, refuse_links);
    ASSERT_GE(calls, 10);
    for (int at = 1; at <= calls; ++at) {
      SCOPED_TRACE(::testing::Message() << "death at call " << at << (first_model ? " of a first model" : "")
                                        << (refuse_links ? " without hard links" : ""));
      rmtree(dir_);
      ensure_dir_exists(dir_);
      if (!first_model) write_model(1);
      const pid_t child = ::fork();
      if (child == 0) {
        FaultyFiles dying(at, FaultyFiles::Fault::die);
        dying.refuse_links = refuse_links;
        try {
          replace_with(2, options(dying));
        } catch (...) {
        }
        ::_exit(3);  // reached only if the death never came
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      expect_whole_without_a_record(first_model);

      const int model = model_after_recovery();
      if (first_model) {
        if (model == -1) {
          // Died before the record: nothing of the new model may be visible.
          for (const char* name : kModelFiles) EXPECT_FALSE(path_exists(path_join(dir_, name))) << name;
          EXPECT_FALSE(path_exists(path_join(dir_, "training")));
          EXPECT_THAT(names_in(dir_), ElementsAre(".mlworker-lock"));
          continue;
        }
        EXPECT_EQ(model, 2);
      } else {
        EXPECT_TRUE(model == 1 || model == 2) << model;
        saw_old |= model == 1;
        saw_new |= model == 2;
      }
      expect_only_the_model_is_left();
    }
  }
  EXPECT_TRUE(saw_old && saw_new) << "deaths before and after the record both happened";
}
#endif

TEST_F(ModelReplacement, AFailureAtAnyCallIsRaisedWithTheOldModelWholeOrTheNewOneInPlace) {
  for (const bool refuse_links : {false, true}) {
    const int calls = calls_of_a_replacement(false, refuse_links);
    for (FaultyFiles::Fault fault : {FaultyFiles::Fault::fail, FaultyFiles::Fault::fail_from_then_on}) {
      for (int error_number : {EBUSY, EIO}) {
        for (int at = 1; at <= calls; ++at) {
          SCOPED_TRACE(::testing::Message() << "errno " << error_number << " at call " << at
                                            << (fault == FaultyFiles::Fault::fail ? " once" : " from then on")
                                            << (refuse_links ? " without hard links" : ""));
          rmtree(dir_);
          ensure_dir_exists(dir_);
          write_model(1);
          FaultyFiles failing(at, fault, error_number);
          failing.refuse_links = refuse_links;
          const std::string failure = failure_of([&] { replace_with(2, options(failing)); });
          expect_whole_without_a_record(false);
          const int seen = whole_model_in(dir_);
          if (failure.empty()) {
            // A single failure of a step that is retried does not end the replacement.
            EXPECT_EQ(seen, 2);
          } else if (failure.find("the next job completes it") == std::string::npos &&
                     failure.find("Cannot complete the replacement") == std::string::npos) {
            // A failure report means the earlier model is whole, and stays so.
            EXPECT_EQ(seen, 1) << failure;
            EXPECT_EQ(model_after_recovery(), 1) << failure;
          }
          // Whatever the failure said, the next job finds one whole model and nothing else.
          const int recovered = model_after_recovery();
          EXPECT_TRUE(recovered == 1 || recovered == 2) << failure;
          expect_only_the_model_is_left();
        }
      }
    }
  }
}

TEST_F(ModelReplacement, ARenameThatKeepsFailingIsUndoneBeforeTheFailureIsRaised) {
  write_model(1);
  // The staged file or directory never moves (the renames before it went through); the
  // renames of the undo do.
  for (const std::string stuck : {".labels.txt.", ".training."}) {
    SCOPED_TRACE(stuck);
    struct Seam : ReplacementFiles {
      explicit Seam(std::string name) : stuck_name(std::move(name)) {}
      int rename(const std::string& from, const std::string& to) override {
        if (from.find(stuck_name) != std::string::npos && from.find(".staged") != std::string::npos) return EBUSY;
        return ReplacementFiles::rename(from, to);
      }
      std::string stuck_name;
    } seam(stuck);
    EXPECT_THAT(failure_of([&] { replace_with(2, options(seam)); }),
                HasSubstr(stuck.substr(1, stuck.size() - 2) + ": Device or resource busy; the earlier files are in "
                                                              "place again"));
    EXPECT_EQ(whole_model_in(dir_), 1);
    EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt", "model.json", "model_graph.pb", "training"));
  }
}

// A record turned around stays even when it cannot be flushed: when the earlier files
// cannot be put back either, it is all that tells the next job which files are whose.
TEST_F(ModelReplacement, ARecordTurnedAroundStaysWhenPuttingTheEarlierFilesBackFails) {
  write_model(1);
  struct Seam : ReplacementFiles {
    explicit Seam(std::string model_dir) : dir(std::move(model_dir)) {}
    int rename(const std::string& from, const std::string& to) override {
      if (from.find(".labels.txt.") != std::string::npos || from.find(".old") != std::string::npos) return EBUSY;
      return ReplacementFiles::rename(from, to);
    }
    // The directory is flushed once for the first record; after that, never again.
    int flush_directory(const std::string& path) override {
      if (path == dir && ++flushes > 1) return EIO;
      return ReplacementFiles::flush_directory(path);
    }
    std::string dir;
    int flushes = 0;
  } seam(dir_);
  EXPECT_THAT(failure_of([&] { replace_with(2, options(seam)); }),
              HasSubstr("putting the earlier files back failed too (Device or resource busy): the next job completes "
                        "it"));
  EXPECT_TRUE(has_interrupted_replacement(dir_));
  EXPECT_EQ(model_after_recovery(), 1);
  expect_only_the_model_is_left();
}

// Where the file system makes no hard links, the earlier files are kept as copies: the
// replacement goes through, and a rename that keeps failing puts them back all the same.
TEST_F(ModelReplacement, WithoutHardLinksTheEarlierFilesAreKeptAsCopies) {
  write_model(1);
  FaultyFiles no_links(0, FaultyFiles::Fault::none);
  no_links.refuse_links = true;
  replace_with(2, options(no_links));
  EXPECT_EQ(whole_model_in(dir_), 2);
  EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt", "model.json", "model_graph.pb", "training"));

  struct Seam : ReplacementFiles {
    int link(const std::string&, const std::string&) override { return EPERM; }
    int rename(const std::string& from, const std::string& to) override {
      if (from.find(".model.json.") != std::string::npos && from.find(".staged") != std::string::npos) return EBUSY;
      return ReplacementFiles::rename(from, to);
    }
  } stuck;
  EXPECT_THAT(failure_of([&] { replace_with(3, options(stuck)); }),
              HasSubstr("model.json: Device or resource busy; the earlier files are in place again"));
  EXPECT_EQ(whole_model_in(dir_), 2);
  EXPECT_THAT(names_in(dir_), ElementsAre("labels.txt", "model.json", "model_graph.pb", "training"));
}

TEST_F(ModelReplacement, ARecordThatCannotBeTrustedStopsTheJob) {
  write_model(1);
  const std::string record = path_join(dir_, kReplacementRecordFile);
  const std::pair<std::string, std::string> cases[] = {
      {"mlworker replacement record 1\nforward\nfile\t.a.staged\tmodel.json\t-\n", "cut short"},
      {"mlworker replacement record 1\nforward\nfile\t../x\tmodel.json\t-\nend\n", "leaves the directory"},
      {"mlworker replacement record 1\nforward\nfile\t.a.staged\t/etc/passwd\t-\nend\n", "leaves the directory"},
      {"mlworker replacement record 1\nforward\ndirectory\t-\ttraining\t../..\nend\n", "leaves the directory"},
      {"mlworker replacement record 1\nforward\nfile\t-\tmodel.json\t-\nend\n", "without its new content"},
      {"mlworker replacement record 1\nforward\nlink\t.a.staged\tmodel.json\t-\nend\n", "unknown entry"},
      {"something else\n", "unknown format"},
  };
  for (const auto& [text, why] : cases) {
    SCOPED_TRACE(text);
    write_file_atomically(record, text);
    EXPECT_THAT(failure_of([&] { complete_interrupted_replacement(dir_); }), HasSubstr(why));
    EXPECT_EQ(whole_model_in(dir_), 1);
  }
}

TEST_F(ModelReplacement, TheSweepRemovesOnlyItsOwnLeftoversAndNothingWhileARecordStands) {
  write_model(1);
  const std::string hex = "0123456789abcdef0123456789abcdef";
  for (const std::string& name :
       std::vector<std::string>{".model.json." + hex + ".staged", ".labels.txt." + hex + ".old", "notes.txt",
                                ".model.json.staged", ".model.json.0123.old"}) {
    write_file_atomically(path_join(dir_, name), "x");
  }
  // A dead replacement's directory, and a link under such a name to one outside.
  training_source(path_join(dir_, ".training." + hex + ".staged"), 9);
  const std::string outside = training_source(dir_root_ / "outside", 9);
  fs::create_directory_symlink(outside, path_join(dir_, ".training." + hex + ".old"));
  write_file_atomically(path_join(dir_, kReplacementRecordFile), "damaged");
  sweep_replacement_leftovers(dir_);
  EXPECT_EQ(names_in(dir_).size(), 12u);
  fs::remove(path_join(dir_, kReplacementRecordFile));
  sweep_replacement_leftovers(dir_);
  EXPECT_THAT(names_in(dir_), ElementsAre(".model.json.0123.old", ".model.json.staged", ".training." + hex + ".old",
                                          "labels.txt", "model.json", "model_graph.pb", "notes.txt", "training"));
  EXPECT_EQ(tree_of(outside), training_contents(9));
}

#ifndef _WIN32
// A reader holding the shared lock sees one whole model, while writers replace it and
// are killed at random moments, their records completed by whoever comes next.
TEST_F(ModelReplacement, ReadersNeverCombineTwoExportsWhileWritersReplaceAndDie) {
  write_model(0);
  std::mt19937 random(42);
  const auto start_writer = [&](int first) {
    const pid_t child = ::fork();
    if (child == 0) {
      ModelAccess access;
      for (int n = first;; n = n % 900 + 1) {
        // A source of its own, so that a writer killed while writing it spoils no other.
        const std::string source = dir_root_ / ("source." + std::to_string(::getpid()) + "." + std::to_string(n));
        training_source(source, n);
        {
          const DirectoryLock lock = lock_model_for_writing(dir_, access);
          replace_files(dir_, model_files(model_contents(n)), {{"training", source}});
        }
        rmtree(source);
        // Exports come one at a time; a writer that never lets go would starve readers.
        ::usleep(2000);
      }
    }
    return child;
  };
  int reads = 0, wrong = 0, writers = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Killed on every way out, a failed read included: a writer left behind would loop for ever.
  struct Writer {
    pid_t pid;
    ~Writer() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  };
  while (std::chrono::steady_clock::now() < end) {
    const Writer writer{start_writer(++writers * 37 % 900 + 1)};
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 150);
    while (std::chrono::steady_clock::now() < kill_at) {
      ModelAccess access;
      const DirectoryLock lock = lock_model_for_reading(dir_, access);
      ++reads;
      if (whole_model_in(dir_) < 0) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << reads << " reads, while " << writers << " writers were killed";
  EXPECT_GT(reads, 10);
  EXPECT_GE(model_after_recovery(), 0);
}
#endif

}  // namespace
}  // namespace mlworker
