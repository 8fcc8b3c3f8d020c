// What the worker's way of running a session (tf/session_run.h) costs on top of the
// library's own TF_SessionRun, for the smallest run the jobs make over and over: one
// image's bottleneck through a final layer (a 2048 x 5 matrix product, a bias and a
// softmax), in either scheduling. BM_LibraryRun is the library alone on the calling
// thread; BM_RunWithinLimit is the same run through run_within_limit; BM_HandOver is the
// hand-over to the runner's thread and back with nothing to run. Times are wall-clock,
// as the job waits them.
#include <benchmark/benchmark.h>

#include <memory>

#include "common/task_runner.h"
#include "tf/library_buffer.h"
#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_status.h"
#include "tf/library_tensor.h"
#include "tf/operation_builder.h"
#include "tf/session_config.h"
#include "tf/session_run.h"
#include "tf/tensor.h"

namespace mlworker::tf {
namespace {

constexpr int kBottleneckSize = 2048;
constexpr int kClasses = 5;

struct SmallRun {
  Graph graph;
  std::unique_ptr<Session> session;
  TF_Output input{};
  TF_Output output{};
  FeedValues bottleneck = FeedValues(kBottleneckSize, 0.25f);

  SmallRun() {
    input = OperationBuilder(graph, "Placeholder", "input").type_attr("dtype", TF_FLOAT).finish_output();
    const TF_Output shape = add_constant(graph, "Const", Tensor::of_ints({2}, {kBottleneckSize, kClasses}));
    const TF_Output weights = OperationBuilder(graph, "RandomStandardNormal", "RandomStandardNormal")
                                  .input(shape)
                                  .type_attr("dtype", TF_FLOAT)
                                  .int_attr("seed", 1)
                                  .int_attr("seed2", 2)
                                  .finish_output();
    const TF_Output product = OperationBuilder(graph, "MatMul", "MatMul").input(input).input(weights).finish_output();
    const TF_Output bias = add_constant(graph, "Const_1", Tensor::of_floats({}, {0.5f}));
    const TF_Output logits = OperationBuilder(graph, "Add", "Add").input(product).input(bias).finish_output();
    output = OperationBuilder(graph, "Softmax", "output").input(logits).finish_output();
    session = std::make_unique<Session>(graph, network_session_config(), "Cannot start the benchmark's session");
  }

  // The bottleneck where it stands, as a job feeds a batch.
  std::vector<Feed> feeds() const {
    std::vector<Feed> feeds;
    feeds.push_back({input, Tensor::borrowing_floats({1, kBottleneckSize}, bottleneck.data(), bottleneck.size())});
    return feeds;
  }
};

SmallRun& small_run() {
  static SmallRun* run = new SmallRun;
  return *run;
}

// TF_SessionRun alone, with the RunOptions run_within_limit gives the calling thread.
void BM_LibraryRun(benchmark::State& state) {
  SmallRun& run = small_run();
  const LibraryBuffer run_options(run_options_bytes(kRunTimeLimit, RunScheduling::calling_thread));
  for (auto _ : state) {
    std::vector<Feed> feeds = run.feeds();
    TF_Tensor* input = feeds[0].value.get();
    TF_Tensor* output = nullptr;
    const LibraryStatus status;
    TF_SessionRun(run.session->get(), run_options.get(), &run.input, &input, 1, &run.output, &output, 1, nullptr, 0,
                  nullptr, status.get());
    status.check("Cannot run");
    const Tensor result(output);
    benchmark::DoNotOptimize(result.data());
  }
}
BENCHMARK(BM_LibraryRun)->UseRealTime();

void BM_RunWithinLimit(benchmark::State& state) {
  SmallRun& run = small_run();
  const RunScheduling scheduling = state.range(0) == 0 ? RunScheduling::calling_thread : RunScheduling::inter_op_pool;
  std::vector<Tensor> outputs;
  for (auto _ : state) {
    run_within_limit(*run.session, run.feeds(), {run.output}, {}, &outputs, kRunTimeLimit, "the benchmark", scheduling)
        .check("Cannot run");
    benchmark::DoNotOptimize(outputs[0].data());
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
