/*
 * Checks how JSON text becomes a value: json_truth by itself, and parse_json_text for its results,
 * its refusals, its depth limit and its running time. The JSON library serves as the yardstick
 * where it can: json_truth is given values from Json::parse, and ordinary refusals must carry the
 * library's own message. Parsed values are largely compared as text written back by to_json_text,
 * which shows member order and number format. Refusals go through parse_failure, which hands back
 * the failure's text.
 */
#include "common/json_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/failure.h"
#include "support/failure_text.h"
#include "support/nested_json.h"
#include "support/thread_cpu_time.h"

namespace mlworker {
namespace {

using ::testing::HasSubstr;
using testing::nested_json_text;
using testing::Nesting;

TEST(JsonTruth, FollowsPythonsRule) {
  // The pairs reach each JSON type from both sides where it has two. 1e-300 would become zero, and
  // so false, if the real were narrowed to a 32-bit float.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"true", true},      {"0", false},
      {"-0", false},   {"0.0", false},   {"-0.0", false},     {"1", true},
      {"-1", true},    {"0.5", true},    {"1e-300", true},    {"18446744073709551615", true},
      {"\"\"", false}, {"\"0\"", true},  {"\"false\"", true}, {"[]", false},
      {"[0]", true},   {"[null]", true}, {"{}", false},       {"{\"a\": null}", true},
  };
  for (const auto& [text, truth] : cases) EXPECT_EQ(json_truth(Json::parse(text)), truth) << text;
}

// Returns the refusal's text. If the parse succeeds, ADD_FAILURE records that with the input and
// the test goes on, the caller then comparing against an empty string.
std::string parse_failure(const std::string& text) {
  const std::string failure = testing::failure_of([&] { parse_json_text(text, "The answer"); });
  if (failure.empty()) ADD_FAILURE() << "parse_json_text(" << text << ") did not fail";
  return failure;
}

TEST(JsonParse, ValuesMembersAndDuplicatesAsTheLibraryReadsThem) {
  // A member named twice keeps its first place and takes its last value.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b": 1, "a": 2, "c": 3})", R"({"b": 1, "a": 2, "c": 3})"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {R"({"a": [1], "b": {"x": 1, "x": {"y": 2}}, "a": {"z": []}})", R"({"a": {"z": []}, "b": {"x": {"y": 2}}})"},
      {R"([{"k": 1, "k": 2}, {"k": 3}])", R"([{"k": 2}, {"k": 3}])"},
      {R"({"": 0, "": null})", R"({"": null})"},
      {R"(  [1, -1, 1.0, 1e2, -0, 0.5, true, false, null, "s"] )",
       R"([1, -1, 1.0, 100.0, 0, 0.5, true, false, null, "s"])"},
      {R"("caf\u00e9 \ud83d\ude00 \"\\\/")", R"("caf\u00e9 \ud83d\ude00 \"\\/")"},
      {"\"caf\xC3\xA9\"", R"("caf\u00e9")"},
      {"17", "17"},
      {"[[], {}, [[]], {\"a\": {}}]", "[[], {}, [[]], {\"a\": {}}]"},
  };
  // Comparing written text is stricter than comparing values: the library holds 1 and 1.0 equal,
  // while the text tells them apart. In the second case the later "a" overwrites the 1 in its
  // first place, giving {"a": 3, "b": 2}.
  for (const auto& [text, written] : cases) EXPECT_EQ(to_json_text(parse_json_text(text, "test")), written) << text;
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // The integers sit on both sides of the 64-bit edges: 2^64 - 1 is still unsigned and 2^64 turns
  // into a real; -2^63 is still signed and one less turns into a real.
  const std::pair<const char*, Json::value_t> cases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"18446744073709551616", Json::value_t::number_float},
      {"-9223372036854775809", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e0", Json::value_t::number_float},
      {"-0.0", Json::value_t::number_float},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(parse_json_text(text, "test").type(), kind) << text;
    // Inside an object and an array the number reaches the tree by JsonTreeBuilder's other paths,
    // appended to an open array that then becomes a member, instead of being the whole value.
    EXPECT_EQ(parse_json_text(std::string("{\"n\": [") + text + "]}", "test")["n"][0].type(), kind) << text;
  }
  // The kind alone would not show lost digits, so the two extremes are also read back exactly.
  EXPECT_EQ(parse_json_text("18446744073709551615", "test").get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(parse_json_text("-9223372036854775808", "test").get<std::int64_t>(), INT64_MIN);
}

TEST(JsonParse, RefusalsSayWhatTheLibrarySaysAfterNamingTheText) {
  const char* cases[] = {
      "",    "{",           "{\"a\": }", "{} {}",         "[1,]",           "{\"a\" 1}", "1e400",
      "NaN", "\"\\ud800\"", "\"a\xFF\"", "\"tab\there\"", "// comment\n{}", "[1] x",
  };
  for (const char* text : cases) {
    std::string library_text;
    try {
      const Json value = Json::parse(text);
    } catch (const Json::exception& e) {  // a number out of range is not a parse_error
      library_text = e.what();
    }
    // Guards the table itself: a text the library accepts leaves library_text empty, and the
    // comparison below would then have nothing to measure against.
    ASSERT_FALSE(library_text.empty()) << text;
    EXPECT_EQ(parse_failure(text), "The answer is not valid JSON: " + library_text) << text;
  }
  // Stands outside the table because Json::parse accepts this text, so there is no library message
  // to expect.
  EXPECT_EQ(parse_failure("\xEF\xBB\xBF{}"), "The answer is not valid JSON: it begins with a byte-order mark");
}

TEST(JsonParse, NestingIsRefusedBeyondTheLimitBeforeAnyOfItIsBuilt) {
  // The builder checks the depth before it pushes a container, so with a limit of 512 the 512th
  // opening passes and the 513th throws, however much text follows.
  const std::string too_deep =
      "The answer nests arrays and objects more than " + std::to_string(kMaxJsonNesting) + " deep";
  for (const Nesting nesting : {Nesting::arrays, Nesting::objects, Nesting::mixed}) {
    SCOPED_TRACE(static_cast<int>(nesting));
    const std::string at_limit = nested_json_text(kMaxJsonNesting, nesting);
    EXPECT_EQ(to_json_text(parse_json_text(at_limit, "test")), at_limit);
    EXPECT_EQ(parse_failure(nested_json_text(kMaxJsonNesting + 1, nesting)), too_deep);
    EXPECT_EQ(parse_failure(nested_json_text(100000, nesting)), too_deep);
    // Unclosed, the text is refused for its depth before its end is reached.
    EXPECT_EQ(parse_failure(std::string(100000, '[')), too_deep);
  }
  // Depth is how far containers nest, not how many there are.
  std::string siblings = "[";
  // Opens 513 siblings of two containers each, 1026 in all, yet never more than 3 deep; a count
  // that failed to drop on closing would refuse this text.
  for (size_t i = 0; i <= kMaxJsonNesting; ++i) siblings += "[{}], ";
  // The last element is 511 deep and the outer array adds one, so the text ends exactly at the
  // limit, after all those siblings.
  siblings += nested_json_text(kMaxJsonNesting - 1, Nesting::mixed) + "]";
  EXPECT_EQ(to_json_text(parse_json_text(siblings, "test")), siblings);
}

// Writes `members` distinct names and then "m0" again: for 2 it gives {"m0": 0, "m1": 1, "m0":
// -1}. The repeat makes the index find a name from the far end of the object.
std::string object_text(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += "\"m" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  return text + "\"m0\": -1}";
}

TEST(JsonParse, ObjectsInLinearTime) {
  // Through the library's own builder, which scans the members for every name, 100 000
  // members take more than ten seconds, and four times as many members sixteen times as long.
  constexpr int kMembers = 25000;
  // Both texts are made before the measurement, so that only parsing is timed.
  const std::string small = object_text(kMembers);
  const std::string large = object_text(4 * kMembers);
  const double growth = testing::cpu_time_growth(kMembers, [&](size_t members) {
    const Json object = parse_json_text(members == kMembers ? small : large, "test");
  });
  // Four times the members should take about 4 times as long in linear time and about 16 times in
  // quadratic time; 10 lies between the two with room for noise.
  EXPECT_LT(growth, 10.0);

  const Json object = parse_json_text(large, "test");
  // The underlying container is read directly because its positions show the order: the repeated
  // "m0" stays in front with -1 and adds no entry, leaving 100000 members.
  const auto& members = object.get_ref<const Json::object_t&>();
  ASSERT_EQ(members.size(), static_cast<size_t>(4 * kMembers));
  EXPECT_EQ(members.front().first, "m0");
  EXPECT_EQ(members.front().second, -1);
  EXPECT_EQ(members.back().first, "m99999");
  EXPECT_EQ(members.begin()[4321].second, 4321);
}

}  // namespace
}  // namespace mlworker
