#include "bottlenecks/store_entry.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace mlworker::bottlenecks {
namespace {

constexpr char kMagic[] = "MLWBNK01";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
constexpr std::size_t kCountOffset = kMagicSize;
constexpr std::size_t kPaddingOffset = kCountOffset + sizeof(std::uint32_t);
constexpr std::size_t kComputationOffset = kPaddingOffset + 4;
constexpr std::size_t kImageOffset = kComputationOffset + sizeof(Sha256Digest);
constexpr std::size_t kValuesOffset = kImageOffset + sizeof(Sha256Digest);

bool same_digest(std::string_view bytes, std::size_t offset, const Sha256Digest& digest) {
  return std::memcmp(bytes.data() + offset, digest.data(), digest.size()) == 0;
}

std::string_view digest_bytes(const Sha256Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

}  // namespace

EntryPlace entry_place(const Sha256Digest& computation, const Sha256Digest& image) {
  Sha256 key;
  key.add(digest_bytes(computation));
  key.add(digest_bytes(image));
  const std::string hex = hex_of(key.digest());
  return {hex.substr(0, 2), hex.substr(2)};
}

bool is_entry_name(std::string_view name) {
  return name.size() == 62 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::size_t entry_size(std::size_t value_count) {
  return kValuesOffset + value_count * sizeof(float) + sizeof(Sha256Digest);
}

std::string wrong_size_fault(std::uint64_t size, std::size_t value_count) {
  return fmt::format("is {} bytes long, not the {} of an entry of {} values", size, entry_size(value_count),
                     value_count);
}

std::string encode_entry(const EntryIdentity& identity, const std::vector<float>& values) {
  std::string bytes(entry_size(values.size()), '\0');
  std::memcpy(bytes.data(), kMagic, kMagicSize);
  const auto count = static_cast<std::uint32_t>(values.size());
  std::memcpy(bytes.data() + kCountOffset, &count, sizeof count);
  std::memcpy(bytes.data() + kComputationOffset, identity.computation.data(), identity.computation.size());
  std::memcpy(bytes.data() + kImageOffset, identity.image.data(), identity.image.size());
  if (!values.empty()) std::memcpy(bytes.data() + kValuesOffset, values.data(), values.size() * sizeof(float));
  const std::size_t checksum_offset = bytes.size() - sizeof(Sha256Digest);
  const Sha256Digest checksum = sha256(std::string_view(bytes).substr(0, checksum_offset));
  std::memcpy(bytes.data() + checksum_offset, checksum.data(), checksum.size());
  return bytes;
}

std::optional<std::vector<float>> decode_entry(std::string_view bytes, const EntryIdentity& identity,
                                               std::string& fault) {
  if (bytes.size() != entry_size(identity.value_count)) {
    fault = wrong_size_fault(bytes.size(), identity.value_count);
    return std::nullopt;
  }
  if (bytes.substr(0, kMagicSize) != kMagic) {
    fault = "does not begin as a bottleneck entry";
    return std::nullopt;
  }
  std::uint32_t count = 0;
  std::memcpy(&count, bytes.data() + kCountOffset, sizeof count);
  if (count != identity.value_count) {
    fault = fmt::format("says it holds {} values, not {}", count, identity.value_count);
    return std::nullopt;
  }
  const std::size_t checksum_offset = bytes.size() - sizeof(Sha256Digest);
  if (!same_digest(bytes, checksum_offset, sha256(bytes.substr(0, checksum_offset)))) {
    fault = "fails its checksum (torn or damaged)";
    return std::nullopt;
  }
  if (bytes.substr(kPaddingOffset, 4) != std::string_view("\0\0\0\0", 4)) {
    fault = "has a header this worker does not know";
    return std::nullopt;
  }
  if (!same_digest(bytes, kComputationOffset, identity.computation)) {
    fault = "holds the values of another computation";
    return std::nullopt;
  }
  if (!same_digest(bytes, kImageOffset, identity.image)) {
    fault = "holds the values of another image";
    return std::nullopt;
  }
  std::vector<float> values(identity.value_count);
  if (!values.empty()) std::memcpy(values.data(), bytes.data() + kValuesOffset, values.size() * sizeof(float));
  return values;
}

}  // namespace mlworker::bottlenecks
