// SHA-256 digests, through the system's libcrypto (see sha1.h for why that matters).
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace mlworker {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// Lower-case hexadecimal, 64 characters.
std::string hex_of(const Sha256Digest& digest);

// A digest fed in pieces: add() any number of times, then digest() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view bytes);
  Sha256Digest digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace mlworker
