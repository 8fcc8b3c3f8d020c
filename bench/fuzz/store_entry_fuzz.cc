// Bottleneck store entries: any bytes read from the store are either exactly the entry
// asked for or a named fault, never a crash; an entry decodes only when writing its
// values again gives the same bytes. Values written come back bit for bit, and an entry
// with any one byte changed is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bottlenecks/store_entry.h"
#include "fuzz/fuzz_support.h"

using namespace mlworker;
using namespace mlworker::bottlenecks;

namespace {

// The values the target writes are at most this many: the input's first bytes.
constexpr std::size_t kMaxValues = 4096;

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = fuzz::input_text(data, size);
  // The seeds are entries of this computation and image, of the count in their header.
  EntryIdentity identity{sha256("computation"), sha256("image"), 0};
  if (bytes.size() >= 12) {
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data() + 8, sizeof count);
    identity.value_count = count;
  }
  std::string fault;
  if (const std::optional<std::vector<float>> values = decode_entry(bytes, identity, fault)) {
    fuzz::require(fault.empty(), "a decoded entry has a fault");
    fuzz::require(encode_entry(identity, *values) == bytes, "a decoded entry is not what its values encode to");
  } else {
    fuzz::require(!fault.empty(), "a refused entry names no fault");
  }

  std::vector<float> values(std::min(bytes.size() / sizeof(float), kMaxValues));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  identity.value_count = values.size();
  std::string entry = encode_entry(identity, values);
  fault.clear();
  const std::optional<std::vector<float>> again = decode_entry(entry, identity, fault);
  fuzz::require(again && same_bits(*again, values), "written values do not read back bit for bit");
  const std::size_t changed = bytes.empty() ? 0 : static_cast<unsigned char>(bytes.back()) * entry.size() / 256;
  entry[changed] = static_cast<char>(entry[changed] ^ 0x20);
  fuzz::require(!decode_entry(entry, identity, fault), "an entry with a changed byte is taken");
  return 0;
}
