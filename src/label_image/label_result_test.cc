#include "label_image/label_result.h"

#include <gtest/gtest.h>

#include "support/thread_cpu_time.h"

namespace mlworker::label_image {
namespace {

TEST(LabelResult, OneMemberPerIdentifierTextInFirstPlaceWithItsLastLabels) {
  LabelResult result;
  result.add_image("17", {{"bright", 0.75}, {"dark", 0.125}});
  result.add_image("5", {});
  result.add_image("17", {{"dark", 0.5}});  // the string "17" after the integer 17
  result.add_image("x y", {{"bright", 0.25}, {"even", 0.125}, {"bright", 0.0625}});
  EXPECT_EQ(result.take_text(), R"({"17": {"dark": 0.5}, "5": {}, "x y": {"bright": 0.0625, "even": 0.125}})");
  EXPECT_EQ(result.take_text(), "{}");
}

// The text of a result of `images` images with three labels each.
std::string result_text(size_t images) {
  LabelResult result;
  for (size_t i = 0; i < images; ++i) {
    result.add_image(std::to_string(i), {{"red", 0.5}, {"green", 0.25}, {"blue", 0.125}});
  }
  return result.take_text();
}

TEST(LabelResult, BuiltInTimeLinearInTheImages) {
  // With a member looked up by scanning the members before it, four times the images
  // take sixteen times as long.
  EXPECT_LT(testing::cpu_time_growth(25000, result_text), 10.0);
  EXPECT_EQ(result_text(2), R"({"0": {"red": 0.5, "green": 0.25, "blue": 0.125}, )"
                            R"("1": {"red": 0.5, "green": 0.25, "blue": 0.125}})");
}

}  // namespace
}  // namespace mlworker::label_image
