#include "common/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mlworker {
namespace {

TEST(Utf8, AcceptsEveryWellFormedLength) {
  const std::pair<std::string, char32_t> cases[] = {
      {"A", U'A'},
      {std::string(1, '\0'), U'\0'},
      {"\xC2\x80", U'\u0080'},
      {"\xC3\xA9", U'\u00E9'},
      {"\xDF\xBF", U'\u07FF'},
      {"\xE0\xA0\x80", U'\u0800'},
      {"\xE2\x82\xAC", U'\u20AC'},
      {"\xED\x9F\xBF", U'\uD7FF'},
      {"\xEE\x80\x80", U'\uE000'},
      {"\xEF\xBF\xBF", U'\uFFFF'},
      {"\xF0\x90\x80\x80", U'\U00010000'},
      {"\xF0\x9F\x98\x80", U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF'},
  };
  for (const auto& [bytes, expected] : cases) {
    char32_t decoded = 0;
    EXPECT_EQ(decode_code_point(bytes, 0, decoded), bytes.size()) << std::hex << static_cast<std::uint32_t>(expected);
    EXPECT_EQ(decoded, expected);
    EXPECT_TRUE(is_valid_utf8("x" + bytes + "y")) << std::hex << static_cast<std::uint32_t>(expected);
  }
}

TEST(Utf8, FindsTheFirstByteThatBreaksStrictUtf8) {
  const std::pair<std::string, size_t> cases[] = {
      {"ab\x80", 2},            // continuation byte without a lead
      {"ab\xC3", 2},            // truncated at the end
      {"ab\xE2\x82", 2},        // truncated three-byte sequence
      {"ab\xF0\x9F\x98", 2},    // truncated four-byte sequence
      {"ab\xE2\x82z", 2},       // interrupted by ASCII
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xC1\xBF", 0},          // overlong two-byte
      {"\xE0\x80\xAF", 0},      // overlong three-byte
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte (U+FFFF)
      {"ok\xED\xA0\x80", 2},    // high surrogate U+D800
      {"\xED\xBF\xBF", 0},      // low surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0},  // U+110000, beyond Unicode
      {"\xF5\x80\x80\x80", 0},  // lead byte that can never start a sequence
      {"\xFF", 0},
      {"\xC3\xA9\xC3", 2},  // valid é, then a truncated one
  };
  for (const auto& [bytes, offset] : cases)
    EXPECT_EQ(find_invalid_utf8(bytes), offset) << testing::PrintToString(bytes);
  EXPECT_EQ(find_invalid_utf8(""), std::string_view::npos);
}

TEST(Utf8, WalkReplacesEachBadByteAndGoesOn) {
  std::vector<char32_t> walked;
  for_each_code_point(
      "a\xE2\x82"
      "b\xC3\xA9",
      [&](char32_t c) { walked.push_back(c); });
  EXPECT_EQ(walked, (std::vector<char32_t>{U'a', 0xFFFD, 0xFFFD, U'b', U'\u00E9'}));
}

}  // namespace
}  // namespace mlworker
