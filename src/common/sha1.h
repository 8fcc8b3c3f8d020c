// SHA-1 digests, through the system's libcrypto.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace mlworker {

std::array<unsigned char, 20> sha1(const std::string& bytes);

// The libcrypto functions sha1 and sha256 (sha256.h) call, by name, at the addresses
// the dynamic linker bound them to: they must be the system's libcrypto, never the
// private copy of a crypto library that TensorFlow's libraries export (see
// bound_curl_functions).
std::vector<std::pair<std::string, const void*>> bound_crypto_functions();

}  // namespace mlworker
