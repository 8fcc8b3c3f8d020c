#include "common/images_in_flight.h"

#include <gtest/gtest.h>

#include <optional>

namespace mlworker {
namespace {

TEST(ImagesInFlight, TwoACpuWithinTwoAndEight) {
  const struct {
    double cpus;
    std::size_t in_flight;
  } cases[] = {{0, 2}, {0.5, 2}, {1, 2}, {1.5, 4}, {2, 4}, {3, 6}, {4, 8}, {15, 8}, {64, 8}, {-3, 2}};
  for (const auto& c : cases) EXPECT_EQ(images_in_flight_for_cpus(c.cpus), c.in_flight) << c.cpus;
}

TEST(ImagesInFlight, TheVariableTakesAWholeNumberFromOneToTheCeiling) {
  const struct {
    const char* text;
    std::optional<std::size_t> value;
  } cases[] = {{"1", 1},
               {"8", 8},
               {"64", 64},
               {"0", std::nullopt},
               {"65", std::nullopt},
               {"-2", std::nullopt},
               {"", std::nullopt},
               {"4x", std::nullopt},
               {"2.5", std::nullopt},
               {" 4", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_images_in_flight(c.text), c.value) << "'" << c.text << "'";
}

TEST(ImagesInFlight, CgroupQuotasReadAsCpus) {
  EXPECT_EQ(cpu_max_quota("max 100000\n"), std::nullopt);
  EXPECT_EQ(cpu_max_quota("150000 100000\n"), 1.5);
  EXPECT_EQ(cpu_max_quota("200000 50000"), 4.0);
  EXPECT_EQ(cpu_max_quota(""), std::nullopt);
  EXPECT_EQ(cpu_max_quota("0 100000"), std::nullopt);
  EXPECT_EQ(cfs_quota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cfs_quota("250000\n", "100000\n"), 2.5);
  EXPECT_EQ(cfs_quota("", "100000"), std::nullopt);
  EXPECT_EQ(cfs_quota("100000", "0"), std::nullopt);
}

}  // namespace
}  // namespace mlworker
