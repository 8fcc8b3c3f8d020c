// The platform's open_at keeps POSIX's meaning where a caller depends on it: a descriptor
// opened with O_APPEND writes at the file's end, whatever else wrote there since (event
// files are opened so, and a second writer in the same second finds its file).
#include "platform/files.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace mlworker::platform {
namespace {

int open_appending(const std::string& path) {
  return open_at(kCurrentDirectory, path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

void write_text(int fd, const std::string& text) {
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<long long>(text.size()));
}

TEST(PlatformFiles, AppendingDescriptorsWriteAtTheEndWhateverTheOtherWrote) {
  testing::TempDir dir;
  const std::string path = dir / "appended";
  const int first = open_appending(path);
  const int second = open_appending(path);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  write_text(first, "one ");
  write_text(second, "two ");
  write_text(first, "three");
  EXPECT_EQ(close(first), 0);
  EXPECT_EQ(close(second), 0);

  const int reader = open_at(kCurrentDirectory, path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  char bytes[64] = {};
  const long long got = read(reader, bytes, sizeof bytes);
  close(reader);
  EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), "one two three");
}

}  // namespace
}  // namespace mlworker::platform
