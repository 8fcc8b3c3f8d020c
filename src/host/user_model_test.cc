#include "host/user_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/json_file.h"
#include "support/failure_text.h"
#include "support/nested_json.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A model directory may be nested, but never leave models/user, and never take a name
// that the model directory above it keeps for itself.
TEST(UserModelDir, NestedPlainNamesBelowModelsUser) {
  for (const char* model_dir : {"colours", "team/colours", "a/b/c", ".team/colours", "training"}) {
    // Joined with the platform's separator; the '/' of the name stays as the host wrote it.
#ifdef _WIN32
    EXPECT_EQ(user_model_dir("/data", model_dir), std::string("/data\\models\\user\\") + model_dir);
#else
    EXPECT_EQ(user_model_dir("/data", model_dir), std::string("/data/models/user/") + model_dir);
#endif
  }
  const std::string not_plain = "must be a plain directory name, or several joined by '/'";
  const std::string kept = "a model directory keeps that name for itself";
  const std::pair<std::string, std::string> refused[] = {
      {"", not_plain},
      {"/data/colours", not_plain},
      {"team//colours", not_plain},
      {"team/../colours", not_plain},
      {"team/colours/", not_plain},
      {"team/training", "may not hold 'training' below its first name"},
      {"team/training/train", kept},
      {"a/b/model.json", "the model in 'a/b' would"},
      {"team/labels.txt", kept},
      {"team/model_graph.pb", kept},
      {"team/metrics.json", kept},
      {"team/.mlworker-lock", kept},
      {"team/.training.0123456789abcdef0123456789abcdef.old", kept},
  };
  for (const auto& [model_dir, text] : refused) {
    EXPECT_THAT(testing::failure_of([&] { user_model_dir("/data", model_dir); }), ::testing::HasSubstr(text))
        << model_dir;
  }
}

TEST(LabelsFile, CutAtLineFeedsOnlyWithTrailingUnicodeWhiteSpaceRemoved) {
  struct Case {
    std::string text;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"", {}},
      {"red\ngreen\n", {"red", "green"}},
      {"red\ngreen", {"red", "green"}},  // the last line needs no line feed
      {"red\n\ngreen\n", {"red", "", "green"}},
      {"\n", {""}},
      // A carriage return is white space at the end, and part of the label inside it.
      {"red\r\ngreen\r\n", {"red", "green"}},
      {"dark\rred\n", {"dark\rred"}},
      // Leading space stays; trailing space of every Unicode kind goes.
      {"  sky \t\n", {"  sky"}},
      {"a\xC2\xA0\n"                  // U+00A0 no-break space
       "b\xE3\x80\x80\n"              // U+3000 ideographic space
       "c\xE2\x80\xA8\xE2\x80\xA9\n"  // U+2028, U+2029
       "d\xC2\x85\x1F\x0B\n",         // U+0085, U+001F, vertical tab
       {"a", "b", "c", "d"}},
      // Not white space: the zero-width space U+200B and the word joiner U+2060.
      {"e\xE2\x80\x8B\nf\xE2\x81\xA0\n", {"e\xE2\x80\x8B", "f\xE2\x81\xA0"}},
      // White space inside a label stays.
      {"new\xC2\xA0york\n", {"new\xC2\xA0york"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_labels(c.text), c.labels) << ::testing::PrintToString(c.text);
  }
}

TEST(LabelsFile, WrittenLabelsReadBackAndBadUtf8IsRefused) {
  testing::TempDir dir("user_model_test");
  const std::string path = dir / "labels.txt";
  write_file_atomically(path, labels_text({"red", "green", ""}));
  EXPECT_EQ(read_file_bytes(path), "red\ngreen\n\n");
  EXPECT_THAT(load_labels(path), ElementsAre("red", "green", ""));

  write_file_atomically(path, "red\n\xC3(\n");
  EXPECT_THROW(load_labels(path), WorkerError);
  write_file_atomically(path, "");
  EXPECT_THAT(load_labels(path), IsEmpty());
}

TEST(ModelDescription, NestingBeyondTheLimitIsRefusedNamingTheFile) {
  testing::TempDir dir("user_model_test");
  const std::string path = dir / kModelJsonFile;
  for (const auto nesting : {testing::Nesting::arrays, testing::Nesting::objects, testing::Nesting::mixed}) {
    SCOPED_TRACE(static_cast<int>(nesting));
    const std::string at_limit = testing::nested_json_text(kMaxJsonNesting - 1, nesting);  // in a member
    write_file_atomically(path, "{\"input_mean\": " + at_limit + "}");
    EXPECT_EQ(to_json_text(read_model_description(path)["input_mean"]), at_limit);
    for (const size_t depth : {kMaxJsonNesting, size_t{100000}}) {
      write_file_atomically(path, "{\"input_mean\": " + testing::nested_json_text(depth, nesting) + "}");
      const std::string e = testing::failure_of([&] { read_model_description(path); });
      EXPECT_NE(e, "") << depth << " deep was read";
      EXPECT_EQ(e, "Model description " + path + " nests arrays and objects more than " +
                       std::to_string(kMaxJsonNesting) + " deep");
    }
  }
}

}  // namespace
}  // namespace mlworker
