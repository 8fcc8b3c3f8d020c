#include "common/machine_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#ifndef _WIN32
#include <unistd.h>

#include <climits>
#endif

#include "support/temp_dir.h"

namespace mlworker {
namespace {

#ifdef _WIN32
// The registry's MachineGuid names the installation, whatever a machine-id file says.
TEST(ThisMachine, IsTheInstallationsMachineGuid) {
  testing::TempDir dir("machine_identity_test");
  const std::string file = dir / "machine-id";
  std::ofstream(file, std::ios::binary) << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
  const std::optional<std::string> identity = this_machine(file);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(
      std::regex_match(*identity, std::regex("machine-guid [0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")))
      << *identity;
  EXPECT_EQ(this_machine(dir / "absent"), identity);
}
#else
TEST(ThisMachine, IsItsMachineIdOrElseItsHostName) {
  testing::TempDir dir("machine_identity_test");
  char host[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string by_host = "host-name " + std::string(host);
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "machine-id 3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "machine-id 3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"abc\nsecond line\n", "machine-id abc"},
      {std::nullopt, by_host},  // no such file
      {"", by_host},
      {"\n", by_host},
      {"two words\n", by_host},
      {"tab\there\n", by_host},
      {"caf\xC3\xA9\n", by_host},
      {std::string(5000, 'a'), by_host},  // no machine id is that long
  };
  int file_number = 0;
  for (const auto& [contents, identity] : cases) {
    const std::string file = dir / ("machine-id-" + std::to_string(++file_number));
    if (contents) std::ofstream(file, std::ios::binary) << *contents;
    EXPECT_EQ(this_machine(file), identity) << contents.value_or("<none>");
  }
}
#endif

}  // namespace
}  // namespace mlworker
