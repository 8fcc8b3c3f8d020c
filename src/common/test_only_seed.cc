/*
 * Reads the seed from the environment once and gives every later call the same answer, even if the
 * variable changes.
 */
#include "common/test_only_seed.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace mlworker {
namespace {

constexpr char kTestOnlySeedVariable[] = "MLWORKER_TEST_ONLY_SEED";

}  // namespace

std::optional<std::uint64_t> test_only_seed() {
  static const std::optional<std::uint64_t> seed = []() -> std::optional<std::uint64_t> {
    const char* text = std::getenv(kTestOnlySeedVariable);
    if (text == nullptr) return std::nullopt;
    const std::string_view digits(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first non-digit, so "12x" is caught by the end check; overflow sets
    // the error.
    if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
    return value;
  }();
  return seed;
}

}  // namespace mlworker
