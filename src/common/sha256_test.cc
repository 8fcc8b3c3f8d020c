#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace mlworker {
namespace {

TEST(Sha256, KnownDigests) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("\0\xff", 2), "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& [bytes, hex] : cases) EXPECT_EQ(hex_of(sha256(bytes)), hex) << bytes.size() << " bytes";
}

TEST(Sha256, PiecesDigestAsTheWhole) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 7);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{555}, bytes.size()}) {
    Sha256 pieces;
    pieces.add(bytes.substr(0, cut));
    pieces.add("");
    pieces.add(bytes.substr(cut));
    EXPECT_EQ(pieces.digest(), sha256(bytes)) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace mlworker
