#include <gtest/gtest.h>

#include "common/files.h"
#include "platform/paths.h"

namespace mlworker {
namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(ReservedFileNames, WindowsRefusesDevicesStreamsAndTrailingDotsLinuxNothing) {
  // Each name, and whether Windows keeps it as a file of that name.
  const std::pair<const char*, bool> names[] = {
      {"CON", false},       {"nul", false},      {"Com1.tar.gz", false}, {"LPT9", false},
      {"aux .txt", false},  {"colours.", false}, {"colours ", false},    {"a:b", false},
      {"a\\b", false},      {"a?b", false},      {"console", true},      {"COM10", true},
      {"colours.v2", true}, {".hidden", true},   {"nul_model", true},    {"\xc3\xa9t\xc3\xa9", true}};
  for (const auto& [name, kept] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(platform::is_reserved_file_name(name), kWindows && !kept);
    EXPECT_EQ(is_plain_file_name(name), !kWindows || kept);
  }
}

#ifdef _WIN32
TEST(WidePaths, Utf8RoundTripsThroughUtf16) {
  const std::string name = "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8c\x88";  // "été 🌈": one pair of surrogates
  EXPECT_EQ(platform::to_wide(name), std::wstring(L"\u00e9t\u00e9 \U0001F308"));
  EXPECT_EQ(platform::from_wide(platform::to_wide(name)), name);
}
#endif

}  // namespace
}  // namespace mlworker
