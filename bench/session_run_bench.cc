// What the worker's way of running a session (tf/session_run.h) costs on top of the
// library's own Session::Run, for the smallest run the jobs make over and over: one
// image's bottleneck through a final layer (a 2048 x 5 matrix product, a bias and a
// softmax), in either scheduling. BM_LibraryRun is the library alone on the calling
// thread; BM_RunWithinLimit is the same run through run_within_limit; BM_HandOver is the
// hand-over to the runner's thread and back with nothing to run. Times are wall-clock,
// as the job waits them.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/task_runner.h"
#include "tensorflow/cc/framework/scope.h"
#include "tensorflow/cc/ops/array_ops.h"
#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/cc/ops/math_ops.h"
#include "tensorflow/cc/ops/nn_ops.h"
#include "tensorflow/cc/ops/random_ops.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/protobuf/config.pb.h"
#include "tf/session_run.h"
#include "tf/status.h"

namespace mlworker::tf {
namespace {

constexpr int kBottleneckSize = 2048;
constexpr int kClasses = 5;

struct SmallRun {
  std::unique_ptr<tensorflow::Session> session;
  Feeds feeds;
  std::vector<std::string> fetches = {"output:0"};

  SmallRun() {
    namespace ops = tensorflow::ops;
    const tensorflow::Scope scope = tensorflow::Scope::NewRootScope();
    auto input = ops::Placeholder(scope.WithOpName("input"), tensorflow::DT_FLOAT);
    auto weights = ops::RandomNormal(scope, ops::Const(scope, {kBottleneckSize, kClasses}), tensorflow::DT_FLOAT,
                                     ops::RandomNormal::Seed(1).Seed2(2));
    auto logits = ops::Add(scope, ops::MatMul(scope, input, weights), ops::Const(scope, 0.5f));
    ops::Softmax(scope.WithOpName("output"), logits);
    tensorflow::GraphDef graph;
    check_status(scope.ToGraphDef(&graph), "Cannot build the benchmark's graph");
    session.reset(tensorflow::NewSession(network_session_options()));
    check_status(session->Create(graph), "Cannot start the benchmark's session");
    tensorflow::Tensor bottleneck(tensorflow::DT_FLOAT, tensorflow::TensorShape({1, kBottleneckSize}));
    bottleneck.flat<float>().setConstant(0.25f);
    feeds = {{"input:0", bottleneck}};
  }
};

SmallRun& small_run() {
  static SmallRun* run = new SmallRun;
  return *run;
}

void BM_LibraryRun(benchmark::State& state) {
  SmallRun& run = small_run();
  tensorflow::RunOptions options;
  options.set_inter_op_thread_pool(-1);
  std::vector<tensorflow::Tensor> outputs;
  for (auto _ : state) {
    tensorflow::RunMetadata metadata;
    check_status(run.session->Run(options, run.feeds, run.fetches, {}, &outputs, &metadata), "Cannot run");
    benchmark::DoNotOptimize(outputs[0].flat<float>().data());
  }
}
BENCHMARK(BM_LibraryRun)->UseRealTime();

void BM_RunWithinLimit(benchmark::State& state) {
  SmallRun& run = small_run();
  const RunScheduling scheduling = state.range(0) == 0 ? RunScheduling::calling_thread : RunScheduling::inter_op_pool;
  std::vector<tensorflow::Tensor> outputs;
  for (auto _ : state) {
    check_status(run_within_limit(*run.session, run.feeds, run.fetches, {}, &outputs, kRunTimeLimit, "the benchmark",
                                  scheduling),
                 "Cannot run");
    benchmark::DoNotOptimize(outputs[0].flat<float>().data());
  }
  state.SetLabel(state.range(0) == 0 ? "calling thread" : "inter-op pool");
}
BENCHMARK(BM_RunWithinLimit)->Arg(0)->Arg(1)->UseRealTime();

// The hand-over alone: a task that does nothing, on the runner the runs stand on.
void BM_HandOver(benchmark::State& state) {
  for (auto _ : state) {
    process_task_runner().run([] {}, TaskRunner::Clock::now() + std::chrono::minutes(1));
  }
}
BENCHMARK(BM_HandOver)->UseRealTime();

}  // namespace
}  // namespace mlworker::tf

BENCHMARK_MAIN();
