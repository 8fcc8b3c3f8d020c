#include "common/random_id.h"

#include <mutex>
#include <random>

namespace mlworker {

std::string random_uuid_hex(const RandomBits& random_bits) {
  std::uint64_t halves[2] = {random_bits(), random_bits()};
  halves[0] = (halves[0] & ~0xF000ULL) | 0x4000ULL;                         // version 4
  halves[1] = (halves[1] & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::uint64_t half : halves) {
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(half >> shift) & 0xF];
  }
  return out;
}

std::string random_uuid_hex() {
  // Images downloaded ahead name their files from several threads at once.
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard<std::mutex> lock(mutex);
  return random_uuid_hex([] { return (static_cast<std::uint64_t>(device()) << 32) | device(); });
}

bool is_uuid_hex(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace mlworker
