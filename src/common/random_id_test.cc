#include "common/random_id.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace mlworker {
namespace {

TEST(RandomUuidHex, SetsVersionAndVariantBitsAndKeepsTheRest) {
  EXPECT_EQ(random_uuid_hex([] { return 0ULL; }), "00000000000040008000000000000000");
  EXPECT_EQ(random_uuid_hex([] { return ~0ULL; }), "ffffffffffff4fffbfffffffffffffff");
  std::uint64_t next = 0x0123456789abcdefULL;
  EXPECT_EQ(random_uuid_hex([&] { return std::exchange(next, 0xfedcba9876543210ULL); }),
            "0123456789ab4defbedcba9876543210");
}

TEST(RandomUuidHex, SystemSourceGivesDistinctVersionFourIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = random_uuid_hex();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_TRUE(is_uuid_hex(id)) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomUuidHex, FormIsThirtyTwoLowercaseHexDigits) {
  const std::pair<std::string, bool> cases[] = {
      {"0123456789abcdef0123456789abcdef", true},  {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde", false},  {"0123456789abcdef0123456789abcdef0", false},
      {"0123456789abcdef-123456789abcdef", false}, {"", false},
  };
  for (const auto& [text, form] : cases) EXPECT_EQ(is_uuid_hex(text), form) << text;
}

}  // namespace
}  // namespace mlworker
