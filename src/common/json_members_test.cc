/*
 * Runs the required-member readers against one small model description and a few objects made on
 * the spot. One test covers the reads that succeed, another the exact wording of each refusal, and
 * the last the NUL rule for path strings. The wording is compared in full, so changing a message
 * in the readers means changing it here too.
 */
#include "common/json_members.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/failure.h"
#include "support/failure_text.h"

namespace mlworker {
namespace {

// Built on first use and shared, read-only, by the tests. Its members are chosen as edge cases:
// "width" and "real_width" differ only in kind, "huge" is above the signed 64-bit range and "low"
// is its lowest value.
const Json& description() {
  static const Json value = Json::parse(R"({"name": "Mul:0", "width": 299, "real_width": 299.0, "mean": 127.5,
      "std": 128, "flag": true, "nothing": null, "huge": 18446744073709551615, "low": -9223372036854775808})");
  return value;
}

TEST(JsonMembers, TypedReadsTakeWhatTheTypeAllows) {
  EXPECT_EQ(require_string(description(), "name", "model.json"), "Mul:0");
  EXPECT_EQ(require_integer(description(), "width", "model.json"), 299);
  EXPECT_EQ(require_integer(description(), "low", "model.json"), INT64_MIN);
  EXPECT_EQ(require_number(description(), "mean", "model.json"), 127.5);
  EXPECT_EQ(require_number(description(), "std", "model.json"), 128.0);
  // The same 299.0 that require_integer refuses in the next test is accepted as a number.
  EXPECT_EQ(require_number(description(), "real_width", "model.json"), 299.0);
  // A null member is found like any other; only the typed readers turn it down.
  EXPECT_TRUE(require_member(description(), "nothing", "model.json").is_null());
}

TEST(JsonMembers, FailuresNameTheMemberAndWhereItWasLookedFor) {
  const Json not_an_object = Json::array();
  // Each lambda has its own type, so std::function lets them share a table. The first four show
  // that every typed reader passes on require_member's refusal unchanged, with the caller's
  // `where` in it.
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { require_member(description(), "graph", "model.json"); }, "model.json lacks the member 'graph'"},
      {[] { require_string(description(), "graph", "The request"); }, "The request lacks the member 'graph'"},
      {[] { require_integer(description(), "graph", "model.json"); }, "model.json lacks the member 'graph'"},
      {[] { require_number(description(), "graph", "model.json"); }, "model.json lacks the member 'graph'"},
      {[&] { require_member(not_an_object, "a", "job_control"); },
       "job_control must be a JSON object to have the member 'a'"},
      {[] { require_string(description(), "width", "model.json"); },
       "model.json's member 'width' must be a string, not number"},
      {[] { require_string(description(), "nothing", "The request"); },
       "The request's member 'nothing' must be a string, not null"},
      {[] { require_integer(description(), "real_width", "model.json"); },
       "The member 'real_width' of model.json must be an integer"},
      {[] { require_integer(description(), "name", "model.json"); },
       "The member 'name' of model.json must be an integer"},
      {[] { require_integer(description(), "flag", "model.json"); },
       "The member 'flag' of model.json must be an integer"},
      {[] { require_integer(description(), "huge", "model.json"); },
       "The member 'huge' of model.json is too large: 18446744073709551615"},
      {[] { require_number(description(), "name", "model.json"); }, "The member 'name' of model.json must be a number"},
      {[] { require_number(description(), "flag", "model.json"); }, "The member 'flag' of model.json must be a number"},
      {[] { require_number(description(), "nothing", "model.json"); },
       "The member 'nothing' of model.json must be a number"},
  };
  for (const auto& [read, text] : cases) {
    const std::string e = testing::failure_of([&] { read(); });
    // A read that succeeds leaves the text empty; this line then names the case that failed to
    // refuse.
    EXPECT_NE(e, "") << "no failure for: " << text;
    EXPECT_EQ(e, text);
  }
}

// A path read only up to a NUL character would name another file than the one given.
TEST(JsonMembers, PathStringsRefuseANulCharacter) {
  Json object = Json::object();
  object["plain"] = "/work/out.json";
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold only "/work/out", which is accepted. The count is 9 characters, the NUL and 13 more, 23
  // in all.
  object["cut"] = std::string("/work/out\0/../../x.json", 23);
  // Here the NUL is the fifth and last character, so a search that left out the end would miss it.
  object["last"] = std::string("name\0", 5);
  object["number"] = 7;
  EXPECT_EQ(require_path_string(object, "plain", "The request"), "/work/out.json");
  // The last two entries fail in require_string, before the text is searched for a NUL, and so
  // keep its messages.
  const std::pair<std::string, std::string> refused[] = {
      {"cut", R"(The request's member 'cut' holds a NUL character, which no path or URL may hold: )"
              R"("/work/out\u0000/../../x.json")"},
      {"last", R"(The request's member 'last' holds a NUL character, which no path or URL may hold: "name\u0000")"},
      {"number", "The request's member 'number' must be a string, not number"},
      {"absent", "The request lacks the member 'absent'"},
  };
  for (const auto& [name, text] : refused) {
    const std::string e = testing::failure_of([&] { require_path_string(object, name, "The request"); });
    EXPECT_NE(e, "") << "no failure for " << name;
    EXPECT_EQ(e, text);
  }
}

}  // namespace
}  // namespace mlworker
