#include "common/sha256.h"

#include <openssl/evp.h>

#include <new>

#include "common/failure.h"

namespace mlworker {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp;
};

Sha256::Sha256() : context_(new Context{}) {
  context_->evp.reset(EVP_MD_CTX_new());
  // libcrypto allocates the context and nothing else can fail it.
  if (!context_->evp) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1) {
    throw WorkerError("Cannot start a SHA-256 digest");
  }
}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1) {
    throw WorkerError("Cannot add to a SHA-256 digest");
  }
}

Sha256Digest Sha256::digest() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw WorkerError("Cannot finish a SHA-256 digest");
  }
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 digest;
  digest.add(bytes);
  return digest.digest();
}

}  // namespace mlworker
