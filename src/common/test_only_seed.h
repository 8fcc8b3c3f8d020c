// A fixed seed for every random draw of a retrain run, so that a test can compare a run
// with one recorded before: the environment variable MLWORKER_TEST_ONLY_SEED, read once,
// holding a positive decimal integer. Only a test process sets it; a host never does.
// Unset, or holding anything else, it changes nothing: every draw starts from fresh
// entropy, and no graph, bottleneck digest or store key differs from a run without it.
#pragma once

#include <cstdint>
#include <optional>

namespace mlworker {

std::optional<std::uint64_t> test_only_seed();

}  // namespace mlworker
