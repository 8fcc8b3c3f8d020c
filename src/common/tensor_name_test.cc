#include "common/tensor_name.h"

#include <gtest/gtest.h>

namespace mlworker {
namespace {

TEST(TensorName, SplitsAtTheFirstTwoColons) {
  struct Case {
    std::string name;
    std::string node;
    std::optional<std::string> index_text, rest;
  };
  const Case cases[] = {
      {"Mul:0", "Mul", "0", std::nullopt},
      {"pool_3/_reshape:0", "pool_3/_reshape", "0", std::nullopt},
      {"Mul", "Mul", std::nullopt, std::nullopt},
      {"Mul:", "Mul", "", std::nullopt},
      {":1", "", "1", std::nullopt},
      {"", "", std::nullopt, std::nullopt},
      {"Images:2:ignored", "Images", "2", "ignored"},
      {"a:1:2:3", "a", "1", "2:3"},
      {"a::", "a", "", ""},
  };
  for (const Case& c : cases) {
    const TensorNameParts parts = split_tensor_name(c.name);
    EXPECT_EQ(parts.node, c.node) << c.name;
    EXPECT_EQ(parts.index_text, c.index_text) << c.name;
    EXPECT_EQ(parts.rest, c.rest) << c.name;
  }
}

TEST(TensorName, OutputIndexIsASignedDecimalFillingTheText) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"0", 0},
      {"12", 12},
      {"-1", -1},
      {"+3", 3},
      {" 2", 2},
      {"\t\n7", 7},
      {"007", 7},
      {"2147483647", 2147483647},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"x", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x1", std::nullopt},
      {"1.0", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"+ 1", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [text, index] : cases) EXPECT_EQ(parse_output_index(text), index) << '"' << text << '"';
}

}  // namespace
}  // namespace mlworker
