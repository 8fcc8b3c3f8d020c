#include "tf/test_seed.h"

#include <optional>

#include "common/test_only_seed.h"

namespace mlworker::tf {

RandomOpSeeds random_op_seeds(std::string_view purpose) {
  const std::optional<std::uint64_t> seed = test_only_seed();
  if (!seed) return {};
  // FNV-1a: fixed by its definition, unlike std::hash, so a recorded run stays valid on
  // every platform. The library reads both attributes as int64.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : purpose) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  constexpr std::uint64_t kPositive = 0x7fffffffffffffffu;
  return {static_cast<std::int64_t>(*seed & kPositive), static_cast<std::int64_t>(hash & kPositive)};
}

}  // namespace mlworker::tf
