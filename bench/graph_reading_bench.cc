// What reading a graph from outside costs on the full-size Inception v3 stand-in: our
// parse and vetting, the library's import of the same bytes through its C interface (its
// own parse and the building of its graph), both as a job does them, and a labelling
// job's whole load of a model (parse, vetting, import, shape inference, session). Our
// parse and vetting against the import is what reading the bytes twice costs.
#include <benchmark/benchmark.h>

#include <string>

#include "tf/graph_vetting.h"
#include "tf/library_graph.h"
#include "tf/model_graph.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker {
namespace {

const std::string& full_size_inception() {
  static const std::string bytes =
      tf::make_stand_in_base_network(tf::BaseNetworkSpec{tf::BaseNetworkFamily::inception_v3, 1.0f, 0, true});
  return bytes;
}

void BM_OurParseAndVetting(benchmark::State& state) {
  const std::string& bytes = full_size_inception();
  for (auto _ : state) benchmark::DoNotOptimize(tf::parse_vetted_graph(bytes, "inception.pb"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_OurParseAndVetting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryImport(benchmark::State& state) {
  const std::string& bytes = full_size_inception();
  for (auto _ : state) {
    tf::Graph graph;
    graph.import(bytes, "import", "Cannot import the graph", "Cannot parse the graph");
    benchmark::DoNotOptimize(graph.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibraryImport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrozenModelLoad(benchmark::State& state) {
  const std::string& bytes = full_size_inception();
  for (auto _ : state) {
    tf::FrozenModel model = tf::FrozenModel::load_bytes(bytes, "inception.pb");
    model.open_session();
  }
}
BENCHMARK(BM_FrozenModelLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mlworker

BENCHMARK_MAIN();
