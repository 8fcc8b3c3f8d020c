// What the job control's requests cost against a host on this machine (the in-process
// stand-in, on the loopback): a job of n reports, and the cancellation question. Each
// request goes on a connection of its own, so that none is ever sent twice; this shows
// what that costs against the time a job spends between two reports.
#include <benchmark/benchmark.h>

#include <string>

#include "host/job_control.h"
#include "support/host_stub.h"

namespace mlworker {
namespace {

void BM_JobOfReports(benchmark::State& state) {
  const int reports = static_cast<int>(state.range(0));
  testing::HostStub host;
  for (auto _ : state) {
    JobControl job_control(host.job_control());
    for (int k = 1; k <= reports; ++k) job_control.update(100.0 * k / reports, "Labeling image");
  }
  state.SetItemsProcessed(state.iterations() * reports);
}
BENCHMARK(BM_JobOfReports)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CancellationQuestion(benchmark::State& state) {
  testing::HostStub host;
  JobControl job_control(host.job_control());
  for (auto _ : state) benchmark::DoNotOptimize(job_control.is_canceled());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CancellationQuestion)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mlworker

BENCHMARK_MAIN();
