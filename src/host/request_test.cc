/*
 * Checks how a job's request is read and taken apart. The file tests write exact bytes into a
 * directory of their own, read them back through read_request, and compare either the parsed
 * members or the text of the failure. The remaining tests need no file: they parse JSON in memory
 * or pass arguments directly, and cover member lookup, the request path argument and the two forms
 * of an image identifier. Failure texts are matched mostly by substring, so rewording a message
 * can break tests here.
 */
#include "host/request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/failure.h"
#include "common/json_file.h"
#include "common/random_id.h"
#include "support/failure_text.h"
#include "support/nested_json.h"

namespace mlworker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RequestFile : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call overwrites the same file, so a test must read one request before it writes the next.
  std::string write(const std::string& bytes) {
    const std::string path = (dir_ / "request.json").string();
    // Binary mode keeps the bytes as given on Windows too. The stream is a temporary, closed at
    // the end of the statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // An unexpected success is recorded without ending the test; the caller then gets an empty text,
  // and its own checks on the wording fail as well.
  std::string failure_text(const std::string& path) {
    const std::string failure = testing::failure_of([&] { read_request(path); });
    if (failure.empty()) ADD_FAILURE() << "read_request(" << path << ") did not fail";
    return failure;
  }

  // The random part keeps test processes that run at the same time out of each other's
  // directories.
  const std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("request-test-" + random_uuid_hex());
};

TEST_F(RequestFile, RefusesWhatIsNotAUtf8JsonObject) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // in the failure text, besides the path
  };
  // Offsets count bytes from 0 and point at the start of the bad sequence. In the first case the
  // opening quote of the value is byte 14 and m is byte 15, so the stray byte is at 16; the
  // cut-off sequence after {} starts at 2, though it is the end of the file that breaks it.
  const Case cases[] = {
      {"invalid byte", "{\"model_dir\": \"m\xFF\"}", "is not UTF-8 (invalid byte at offset 16)"},
      {"overlong slash", "{\"model_dir\": \"\xC0\xAF\"}", "is not UTF-8 (invalid byte at offset 15)"},
      {"encoded surrogate", "{\"model_dir\": \"\xED\xA0\x80\"}", "is not UTF-8 (invalid byte at offset 15)"},
      {"truncated at the end", "{}\xE2\x82", "is not UTF-8 (invalid byte at offset 2)"},
      {"byte-order mark", "\xEF\xBB\xBF{\"model_dir\": \"m\"}", "byte-order mark"},
      {"not JSON", "{\"model_dir\": }", "is not valid JSON"},
      {"trailing text", "{} {}", "is not valid JSON"},
      {"empty file", "", "is not valid JSON"},
      {"array at the top", "[{\"model_dir\": \"m\"}]", "must hold a JSON object at its top level, not array"},
      {"string at the top", "\"request\"", "must hold a JSON object at its top level, not string"},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.bytes);
    const std::string text = failure_text(path);
    EXPECT_THAT(text, HasSubstr(c.expected)) << c.name;
    EXPECT_THAT(text, HasSubstr(path)) << c.name;
  }
}

TEST_F(RequestFile, MissingFileNamesThePath) {
  const std::string path = (dir_ / "absent.json").string();
  const std::string text = failure_text(path);
  EXPECT_THAT(text, HasSubstr(path));
  EXPECT_THAT(text, HasSubstr("No such file"));
}

// Both cases hold the same members in different orders, so a container that sorts its keys would
// put ants first and fail each of them.
TEST_F(RequestFile, KeepsMemberOrderAsWritten) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"sets": {"cats": [1], "dogs": [2], "ants": [3]}})", {"cats", "dogs", "ants"}},
      {R"({"sets": {"dogs": [2], "cats": [1], "ants": [3]}})", {"dogs", "cats", "ants"}},
  };
  for (const auto& [text, order] : cases) {
    const Json request = read_request(write(text));
    std::vector<std::string> labels;
    for (const auto& [label, ids] : request_member(request, "sets").items()) labels.push_back(label);
    EXPECT_EQ(labels, order) << text;
  }
}

TEST_F(RequestFile, KeepsIntegersAndRealsApartAndReadsUtf8Text) {
  const Json request =
      read_request(write("{\"flags\": {\"how_many_training_steps\": 100, \"learning_rate\": 100.0}, \"model_name\": "
                         "\"Chats \xC3\xA9t\xC3\xA9 \xF0\x9F\x90\x88\"}"));
  const Json& flags = request_member(request, "flags");
  // Indexing a const Json does not insert, so the member has to exist already.
  EXPECT_TRUE(flags["how_many_training_steps"].is_number_integer());
  EXPECT_TRUE(flags["learning_rate"].is_number_float());
  // The real must be written back as 100.0: printed as 100 it would be read as an integer next
  // time.
  EXPECT_EQ(to_json_text(flags), R"({"how_many_training_steps": 100, "learning_rate": 100.0})");
  EXPECT_EQ(request_string(request, "model_name"), "Chats \xC3\xA9t\xC3\xA9 \xF0\x9F\x90\x88");
}

TEST_F(RequestFile, RefusesNestingBeyondTheLimitNamingTheFile) {
  for (const auto nesting : {testing::Nesting::arrays, testing::Nesting::objects, testing::Nesting::mixed}) {
    SCOPED_TRACE(static_cast<int>(nesting));
    // The enclosing request object is one level itself, so a value one short of the limit brings
    // the whole document exactly to it.
    const std::string at_limit = testing::nested_json_text(kMaxJsonNesting - 1, nesting);  // in a member
    EXPECT_EQ(to_json_text(request_member(read_request(write("{\"images\": " + at_limit + "}")), "images")), at_limit);
    // The first depth passes the limit by a single level, again because of the enclosing object;
    // the second is far beyond it and must end in the same ordinary failure.
    for (const size_t depth : {kMaxJsonNesting, size_t{100000}}) {
      const std::string path = write("{\"images\": " + testing::nested_json_text(depth, nesting) + "}");
      EXPECT_EQ(failure_text(path), "Request file " + path + " nests arrays and objects more than " +
                                        std::to_string(kMaxJsonNesting) + " deep");
    }
  }
}

TEST(RequestMembers, MissingOrMistypedMemberIsNamed) {
  const Json request = Json::parse(R"({"work_dir": 7, "output_file": null})");
  // The null member is there but is not a string, so request_string refuses it, while
  // request_member returns it below.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { request_member(request, "images"); }, "The request lacks the member 'images'"},
      {[&] { request_string(request, "baseUrl"); }, "lacks the member 'baseUrl'"},
      {[&] { request_string(request, "work_dir"); }, "The request's member 'work_dir' must be a string"},
      {[&] { request_string(request, "output_file"); }, "'output_file'"},
  };
  for (const auto& [call, expected] : cases) {
    const std::string e = testing::failure_of([&] { call(); });
    EXPECT_NE(e, "") << "no failure for " << expected;
    EXPECT_THAT(e, HasSubstr(expected));
  }
  EXPECT_TRUE(request_member(request, "output_file").is_null());  // present, even though null
}

TEST(RequestPathArgument, IsTheFirstArgumentAfterTheProgram) {
  EXPECT_EQ(request_path_argument({"mlworker", "/r.json", "extra"}), "/r.json");
  EXPECT_THROW(request_path_argument({"mlworker"}), WorkerError);
}

// The last two values are the largest unsigned and the smallest signed 64-bit integers, which a
// detour through a double or a single signed type would alter. The padded string shows that
// neither spaces nor leading zeros are trimmed.
TEST(ImageId, TextFormOfIntegersAndStrings) {
  const std::pair<Json, std::string> cases[] = {
      {Json::parse("17"), "17"},
      {Json::parse("\"17\""), "17"},
      {Json(17), "17"},
      {Json::parse("\"abc\""), "abc"},
      {Json::parse("\" 0017 \""), " 0017 "},
      {Json::parse("-5"), "-5"},
      {Json::parse("0"), "0"},
      {Json::parse("18446744073709551615"), "18446744073709551615"},
      {Json::parse("-9223372036854775808"), "-9223372036854775808"},
  };
  for (const auto& [id, text] : cases) EXPECT_EQ(image_id_text(id), text) << id.dump();
}

// 17.0 and 1e3 are whole numbers in value, but the parser stores them as floating point, so they
// are refused like the other types.
TEST(ImageId, RefusesOtherJsonTypes) {
  for (const char* text : {"17.0", "1e3", "true", "null", "[]", "[17]", "{}"}) {
    const std::string e = testing::failure_of([&] { image_id_text(Json::parse(text)); });
    EXPECT_NE(e, "") << text << " was accepted";
    EXPECT_THAT(e, HasSubstr("Image identifier")) << text;
    EXPECT_THROW(image_id_key(Json::parse(text)), WorkerError) << text;
  }
}

TEST(ImageId, KeysCompareAsJsonValues) {
  EXPECT_NE(image_id_key(Json::parse("17")), image_id_key(Json::parse("\"17\"")));
  EXPECT_EQ(image_id_key(Json::parse("17")), image_id_key(Json(17)));  // unsigned vs signed storage
  EXPECT_EQ(image_id_key(Json::parse("\"abc\"")), image_id_key(Json("abc")));
  EXPECT_NE(image_id_key(Json::parse("-5")), image_id_key(Json::parse("\"-5\"")));
  // A string that looks like a key itself becomes s:n:1, which cannot meet the n:1 of the integer.
  EXPECT_NE(image_id_key(Json::parse("\"n:1\"")), image_id_key(Json::parse("1")));
}

}  // namespace
}  // namespace mlworker
