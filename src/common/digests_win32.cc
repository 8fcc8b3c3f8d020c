// SHA-1 and SHA-256 on Windows, through the system's own CNG (bcrypt.dll): the digests
// are the same bytes as libcrypto's on Linux (sha1.cc, sha256.cc).
#include <windows.h>

// bcrypt.h takes its types from windows.h.
#include <bcrypt.h>

#include <new>

#include "common/failure.h"
#include "common/sha1.h"
#include "common/sha256.h"

namespace mlworker {
namespace {

// One digest in progress; CNG keeps its object in memory of ours.
class CngHash {
 public:
  explicit CngHash(const wchar_t* algorithm) {
    if (BCryptOpenAlgorithmProvider(&provider_, algorithm, nullptr, 0) != 0) {
      throw WorkerError("Cannot start a digest: CNG has no provider of it");
    }
    if (BCryptCreateHash(provider_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) throw std::bad_alloc();
  }
  ~CngHash() {
    if (hash_) BCryptDestroyHash(hash_);
    if (provider_) BCryptCloseAlgorithmProvider(provider_, 0);
  }
  CngHash(const CngHash&) = delete;
  CngHash& operator=(const CngHash&) = delete;

  void add(std::string_view bytes) {
    // BCryptHashData takes at most 4 GiB a call.
    while (!bytes.empty()) {
      const ULONG part = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(bytes.size());
      if (BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), part, 0) != 0) {
        throw WorkerError("Cannot add to a digest");
      }
      bytes.remove_prefix(part);
    }
  }
  template <std::size_t size>
  std::array<unsigned char, size> finish() {
    std::array<unsigned char, size> digest{};
    if (BCryptFinishHash(hash_, digest.data(), static_cast<ULONG>(size), 0) != 0) {
      throw WorkerError("Cannot finish a digest");
    }
    return digest;
  }

 private:
  BCRYPT_ALG_HANDLE provider_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::array<unsigned char, 20> sha1(const std::string& bytes) {
  CngHash hash(BCRYPT_SHA1_ALGORITHM);
  hash.add(bytes);
  return hash.finish<20>();
}

// No libcrypto is bound on Windows; CNG is the system's own.
std::vector<std::pair<std::string, const void*>> bound_crypto_functions() { return {}; }

struct Sha256::Context {
  CngHash hash{BCRYPT_SHA256_ALGORITHM};
};

Sha256::Sha256() : context_(new Context{}) {}

Sha256::~Sha256() = default;

void Sha256::add(std::string_view bytes) { context_->hash.add(bytes); }

Sha256Digest Sha256::digest() { return context_->hash.finish<32>(); }

Sha256Digest sha256(std::string_view bytes) {
  Sha256 digest;
  digest.add(bytes);
  return digest.digest();
}

}  // namespace mlworker
