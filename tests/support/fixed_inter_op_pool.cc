// The TensorFlow layer's tests run in one process (on Windows, under Wine, one per test
// program), and some of them leave runs going for ever on purpose: a kernel that never
// returns, a loop without end. Each such run holds a thread of the library's inter-op
// pool, which every session of the process shares and which the first session sizes:
// with as many threads as the machine has cores, a 2-core machine runs out of them and
// later tests wait until their limits. So the first session of the process is opened
// here, before any test, with a pool of its own size that does not depend on the
// machine, far above the few runs the tests leave going.
#include <gtest/gtest.h>

#include "tf/library_graph.h"
#include "tf/library_session.h"

namespace mlworker::tf {
namespace {

constexpr int kInterOpThreads = 32;

class FixedInterOpPool : public ::testing::Environment {
 public:
  void SetUp() override {
    SessionConfig config;
    config.inter_op_threads = kInterOpThreads;
    const Graph graph;
    const Session first(graph, config, "Cannot open the tests' first session");
  }
};

[[maybe_unused]] ::testing::Environment* const kFixedInterOpPool =
    ::testing::AddGlobalTestEnvironment(new FixedInterOpPool);

}  // namespace
}  // namespace mlworker::tf
