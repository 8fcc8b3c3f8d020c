// One entry of the bottleneck store as bytes, and the name it lies under (the layout is
// bottleneck_store.h's). Decoding trusts nothing: any bytes are either exactly the
// entry that was asked for or a fault named for the warning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.h"

namespace mlworker::bottlenecks {

// What an entry must hold to be used.
struct EntryIdentity {
  Sha256Digest computation{};
  Sha256Digest image{};
  std::size_t value_count = 0;
};

// An entry's shard (the key's first two hex digits) and its name there (the other 62).
struct EntryPlace {
  std::string shard;
  std::string name;
};

EntryPlace entry_place(const Sha256Digest& computation, const Sha256Digest& image);

// Whether `name` has the form of an entry's name in a shard: 62 lower-case hex digits.
bool is_entry_name(std::string_view name);

// The bytes of an entry of `value_count` values.
std::size_t entry_size(std::size_t value_count);

// `values` must number identity.value_count, which must fit in 32 bits.
std::string encode_entry(const EntryIdentity& identity, const std::vector<float>& values);

// The fault of an entry `size` bytes long that should hold `value_count` values.
std::string wrong_size_fault(std::uint64_t size, std::size_t value_count);

// The values, bit for bit, when `bytes` are a whole entry of `identity`; otherwise
// nullopt and `fault` says what is wrong, to follow the entry's path in a warning
// ("fails its checksum").
std::optional<std::vector<float>> decode_entry(std::string_view bytes, const EntryIdentity& identity,
                                               std::string& fault);

}  // namespace mlworker::bottlenecks
