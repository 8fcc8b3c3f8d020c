#include "bottlenecks/store_entry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace mlworker::bottlenecks {
namespace {

std::string bytes_of(const Sha256Digest& digest) { return std::string(digest.begin(), digest.end()); }

// The layout other programs may read, spelt out byte by byte.
TEST(StoreEntry, AnEntryIsLaidOutAsItsContractSays) {
  const EntryIdentity identity{sha256("computation"), sha256("image"), 2};
  const std::vector<float> values = {1.5f, -2.0f};
  std::string expected = "MLWBNK01";
  const std::uint32_t count = 2;
  expected.append(reinterpret_cast<const char*>(&count), sizeof count);
  expected.append(4, '\0');
  expected += bytes_of(identity.computation) + bytes_of(identity.image);
  expected.append(reinterpret_cast<const char*>(values.data()), 2 * sizeof(float));
  expected += bytes_of(sha256(expected));

  EXPECT_EQ(encode_entry(identity, values), expected);
  EXPECT_EQ(entry_size(2), expected.size());
  std::string fault;
  EXPECT_EQ(decode_entry(expected, identity, fault), values);
  EXPECT_EQ(fault, "");
}

TEST(StoreEntry, AHeaderOfAnotherCountOrFormIsRefusedEvenWithAGoodChecksum) {
  const EntryIdentity identity{sha256("computation"), sha256("image"), 2};
  const std::string good = encode_entry(identity, {1.0f, 2.0f});
  const struct {
    std::size_t offset;
    const char* fault;
  } cases[] = {{8, "says it holds 3 values, not 2"}, {12, "header"}};
  for (const auto& c : cases) {
    std::string bytes = good.substr(0, good.size() - 32);
    bytes[c.offset] = static_cast<char>(bytes[c.offset] + 1);
    bytes += bytes_of(sha256(bytes));
    std::string fault;
    EXPECT_FALSE(decode_entry(bytes, identity, fault));
    EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
  }
}

TEST(StoreEntry, ThePlaceIsTheKeysHexSplitAfterTwoDigits) {
  const EntryPlace place = entry_place(sha256("computation"), sha256("image"));
  EXPECT_EQ(place.shard + place.name, hex_of(sha256(bytes_of(sha256("computation")) + bytes_of(sha256("image")))));
  EXPECT_EQ(place.shard.size(), 2u);
  EXPECT_TRUE(is_entry_name(place.name));
  EXPECT_FALSE(is_entry_name(place.name.substr(1)));
  EXPECT_FALSE(is_entry_name(place.name.substr(1) + "A"));
}

}  // namespace
}  // namespace mlworker::bottlenecks
