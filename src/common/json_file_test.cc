#include "common/json_file.h"

#include <gtest/gtest.h>

namespace mlworker {
namespace {

TEST(JsonTruth, FollowsPythonsRule) {
  const std::pair<const char*, bool> cases[] = {
      {"null", false},  {"false", false}, {"true", true},      {"0", false},     {"-0", false},
      {"0.0", false},   {"-0.0", false},  {"1", true},         {"-1", true},     {"0.5", true},
      {"1e-300", true}, {"18446744073709551615", true},        {"\"\"", false},  {"\"0\"", true},
      {"\"false\"", true}, {"[]", false}, {"[0]", true},       {"[null]", true}, {"{}", false},
      {"{\"a\": null}", true},
  };
  for (const auto& [text, truth] : cases) EXPECT_EQ(json_truth(Json::parse(text)), truth) << text;
}

}  // namespace
}  // namespace mlworker
