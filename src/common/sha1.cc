#include "common/sha1.h"

#include <openssl/evp.h>

#include "common/failure.h"

namespace mlworker {

std::array<unsigned char, 20> sha1(const std::string& bytes) {
  std::array<unsigned char, 20> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    throw WorkerError("Cannot compute the SHA-1 digest of " + bytes);
  }
  return digest;
}

std::vector<std::pair<std::string, const void*>> bound_crypto_functions() {
  // Taken here, where the calls are, so that the addresses go through the same bindings.
  // sha256.cc lies in the same library, so its calls share these bindings.
  return {{"EVP_Digest", reinterpret_cast<const void*>(&EVP_Digest)},
          {"EVP_sha1", reinterpret_cast<const void*>(&EVP_sha1)},
          {"EVP_MD_CTX_new", reinterpret_cast<const void*>(&EVP_MD_CTX_new)},
          {"EVP_MD_CTX_free", reinterpret_cast<const void*>(&EVP_MD_CTX_free)},
          {"EVP_DigestInit_ex", reinterpret_cast<const void*>(&EVP_DigestInit_ex)},
          {"EVP_DigestUpdate", reinterpret_cast<const void*>(&EVP_DigestUpdate)},
          {"EVP_DigestFinal_ex", reinterpret_cast<const void*>(&EVP_DigestFinal_ex)},
          {"EVP_sha256", reinterpret_cast<const void*>(&EVP_sha256)}};
}

}  // namespace mlworker
