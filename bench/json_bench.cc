// JSON at the sizes a job can reach: parsing an object of n members (the host's request
// and answers, a label result read back), and the labelling job's last step, assembling
// the label result of n images (one member each, three labels) and writing its file.
// With the JSON library's own object lookup, which scans the members for every name,
// both grew with the square of n: 100 000 members took 11 s to parse. They must stay
// linear, and well under a second at 100 000.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/json_file.h"
#include "label_image/label_result.h"
#include "support/temp_dir.h"

namespace mlworker {
namespace {

const std::vector<label_image::LabelConfidence>& three_labels() {
  static const std::vector<label_image::LabelConfidence> labels = {{"red", 0.8125}, {"green", 0.125}, {"blue", 0.0625}};
  return labels;
}

void assemble(label_image::LabelResult& result, int images) {
  for (int id = 1; id <= images; ++id) result.add_image(std::to_string(id), three_labels());
}

void BM_ParseObject(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  label_image::LabelResult result;
  assemble(result, members);
  const std::string text = result.take_text();
  for (auto _ : state) benchmark::DoNotOptimize(parse_json_text(text, "bench"));
  state.SetItemsProcessed(state.iterations() * members);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseObject)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_AssembleAndWriteLabelResult(benchmark::State& state) {
  const int images = static_cast<int>(state.range(0));
  testing::TempDir dir("json_bench");
  const std::string path = dir / "labels.json";
  for (auto _ : state) {
    label_image::LabelResult result;
    assemble(result, images);
    write_file_atomically(path, result.take_text());
  }
  state.SetItemsProcessed(state.iterations() * images);
}
BENCHMARK(BM_AssembleAndWriteLabelResult)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mlworker

BENCHMARK_MAIN();
