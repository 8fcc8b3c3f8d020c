// The archive writer that the stand-in model-download server and the extraction tests
// rely on: what goes in, hostile members included, must come out as written.
#include "support/archives.h"

#include <gtest/gtest.h>

namespace mlworker::testing {
namespace {

using Kind = ArchiveMember::Kind;

TEST(Archives, EveryKindOfMemberReadsBackAsWritten) {
  const std::string graph(70000, '\x07');  // larger than one read block
  const std::vector<ArchiveMember> members = {
      file_member("frozen_graph.pb", graph),
      directory_member("nested/"),
      file_member("nested/labels.txt", "a\nb\n"),
      file_member("empty", ""),
      symlink_member("escape_link", "../../etc/passwd"),
      hardlink_member("hard_link", "/etc/passwd"),
      file_member("../outside.txt", "out"),
      file_member("/absolute/path.txt", "abs"),
  };
  const std::string bytes = make_tgz(members);
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\x1f\x8b");  // gzip

  const auto read = read_tgz(bytes);
  ASSERT_EQ(read.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    SCOPED_TRACE(members[i].name);
    EXPECT_EQ(read[i].name, members[i].name);
    EXPECT_EQ(read[i].kind, members[i].kind);
    EXPECT_EQ(read[i].content, members[i].content);
  }
}

TEST(Archives, SameMembersGiveTheSameBytes) {
  EXPECT_EQ(make_tgz({{"a.pb", "x"}}), make_tgz({{"a.pb", "x"}}));
  EXPECT_NE(make_tgz({{"a.pb", "x"}}), make_tgz({{"a.pb", "y"}}));
}

}  // namespace
}  // namespace mlworker::testing
