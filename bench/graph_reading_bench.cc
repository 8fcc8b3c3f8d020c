// What reading a graph from outside costs on the full-size Inception v3 stand-in: our
// parse and vetting, the library's parse of the same bytes for its import, both as a
// job does them, and a labelling job's whole load of a model (parse, vetting, import,
// shape inference, session). The difference of the first three is the cost of reading
// the bytes twice.
#include <benchmark/benchmark.h>

#include <string>

#include "tensorflow/core/framework/graph.pb.h"
#include "tf/graph_vetting.h"
#include "tf/model_graph.h"
#include "tf/stand_ins/stand_in_models.h"
#include "tf/vetted_graph.h"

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

void BM_LibraryParse(benchmark::State& state) {
  const std::string& bytes = full_size_inception();
  for (auto _ : state) {
    tensorflow::GraphDef graph;
    benchmark::DoNotOptimize(graph.ParseFromString(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibraryParse)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadVettedGraph(benchmark::State& state) {
  const std::string& bytes = full_size_inception();
  for (auto _ : state) benchmark::DoNotOptimize(tf::read_vetted_graph(bytes, "inception.pb"));
}
BENCHMARK(BM_ReadVettedGraph)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrozenModelLoad(benchmark::State& state) {
  const std::string& bytes = full_size_inception();
  for (auto _ : state) {
    tf::FrozenModel model = tf::FrozenModel::load_bytes(bytes, "inception.pb", "import");
    model.open_session();
  }
}
BENCHMARK(BM_FrozenModelLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mlworker

BENCHMARK_MAIN();
