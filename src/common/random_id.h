// Random identifiers: the 32 lowercase hex digits of a random version-4 UUID, used for
// the retrain work directory, base-network download directories and labelling downloads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mlworker {

// Draws 64 random bits; the default reads the operating system's random source.
using RandomBits = std::function<std::uint64_t()>;

// Safe to call from several threads at once.
std::string random_uuid_hex();
std::string random_uuid_hex(const RandomBits& random_bits);

// Whether `text` has the form of such an identifier: 32 lowercase hex digits.
bool is_uuid_hex(const std::string& text);

}  // namespace mlworker
