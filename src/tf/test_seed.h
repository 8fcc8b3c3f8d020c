// The seed attributes of the random operations a retrain graph holds (the weights'
// initialiser, the distortions' draws). With the test-only seed (common/test_only_seed.h)
// `seed` is that seed and `seed2` follows from `purpose`, a name fixed for each draw of
// the graph, so every operation draws a sequence of its own, the same in every process.
// Without it both are 0, the library's default: a fresh sequence in every session, and
// the graph exactly as it is built without this call.
#pragma once

#include <cstdint>
#include <string_view>

namespace mlworker::tf {

struct RandomOpSeeds {
  std::int64_t seed = 0;
  std::int64_t seed2 = 0;
};

RandomOpSeeds random_op_seeds(std::string_view purpose);

}  // namespace mlworker::tf
