#include "bottlenecks/store_setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bottlenecks/bottleneck_store.h"
#include "support/captured_console.h"

namespace mlworker::bottlenecks {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMostMiB = (std::uint64_t{1} << 43) - 1;

TEST(StoreSetting, EachValueGivesItsLimitOrNoStore) {
  const struct {
    const char* member;  // JSON text; nullptr when absent
    std::optional<std::uint64_t> limit;
    bool warns;
  } cases[] = {
      {nullptr, kDefaultLimitBytes, false},
      {"true", kDefaultLimitBytes, false},
      {"false", std::nullopt, false},
      {"1", kMiB, false},
      {"512", 512 * kMiB, false},
      {"8796093022207", kMostMiB * kMiB, false},
      {"8796093022208", std::nullopt, true},  // its bytes need 64 bits
      {"18446744073709551615", std::nullopt, true},
      {"0", std::nullopt, true},
      {"-3", std::nullopt, true},
      {"-9223372036854775808", std::nullopt, true},
      {"2.5", std::nullopt, true},
      {"512.0", std::nullopt, true},
      {"\"512\"", std::nullopt, true},
      {"null", std::nullopt, true},
      {"[]", std::nullopt, true},
      {"{\"MiB\": 512}", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member ? c.member : "absent");
    testing::CapturedConsole console;
    const Json member = c.member ? Json::parse(c.member) : Json();
    const Json flags = c.member ? Json{{"bottleneck_store", member}} : Json::object();
    const StoreSetting setting(flags, "The flag");
    EXPECT_EQ(setting.asks_for_store(), c.limit.has_value());
    EXPECT_EQ(console.log(), "") << "the warning waits until the limit is asked for";
    EXPECT_EQ(setting.limit(console), c.limit);
    if (c.warns) {
      EXPECT_THAT(console.log(), ::testing::HasSubstr("not " + to_json_text(member) + "; going on without"));
    } else {
      EXPECT_EQ(console.log(), "");
    }
  }
}

TEST(StoreSetting, TheWarningNamesTheMemberAndTheValueAndCutsALongValue) {
  testing::CapturedConsole console;
  StoreSetting(Json{{"bottleneck_store", -3}}, "The flag").limit(console);
  EXPECT_EQ(console.log(),
            "WARNING:mlworker:The flag 'bottleneck_store' must be true, false or a whole number of MiB from 1 to "
            "8796093022207, not -3; going on without the bottleneck store\n");

  console.clear();
  StoreSetting(Json{{"bottleneck_store", std::string(100000, 'x')}}, "The flag").limit(console);
  EXPECT_LT(console.log().size(), 300u);
  EXPECT_THAT(console.log(), ::testing::HasSubstr("not \"xxx"));
}

}  // namespace
}  // namespace mlworker::bottlenecks
