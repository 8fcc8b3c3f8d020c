// Paths are UTF-8 text on every platform: names beyond ASCII are the same files through
// every file operation (on Windows, a path read in the ANSI code page would name another).
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/temporary_files.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

TEST(UnicodePaths, EveryFileOperationReachesTheSameFile) {
  testing::TempDir dir;
  const std::string folder = path_join(dir.path().u8string(), "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac");
  const std::string file = path_join(folder, "\xc3\xbcn\xc3\xaf.txt");
  ensure_dir_exists(folder);
  EXPECT_TRUE(is_directory(folder));
  EXPECT_EQ(directory_of(file), folder);

  write_file_atomically(file, "bytes");
  EXPECT_TRUE(is_regular_file(file));
  EXPECT_TRUE(path_exists(file));
  EXPECT_EQ(file_size(file), 5u);
  EXPECT_EQ(read_file_bytes(file), "bytes");
  EXPECT_EQ(directory_of(temporary_path_beside(file)), folder);

  const std::string moved = path_join(folder, "\xce\xb1.txt");
  move_file(file, moved);
  EXPECT_FALSE(path_exists(file));
  EXPECT_EQ(read_file_bytes(moved), "bytes");

  rmtree(folder);
  EXPECT_FALSE(path_exists(folder));
  EXPECT_FALSE(path_exists(dir.path().u8string() + "/\xc3\x83\xc2\xa9t\xc3\x83\xc2\xa9"));
}

}  // namespace
}  // namespace mlworker
