// What keeping one bottleneck costs the store (bottlenecks/bottleneck_store.h): an
// Inception-sized entry (2048 values) written into a shard that already holds
// `resident` entries, either well below its share (nothing to evict) or exactly at it
// (every write evicts the least recently used entry). Each case writes a fixed number of
// fresh entries into one shard, so the shard's size is that of a full default store
// (2 GiB over 256 shards is about 680 Inception entries a shard) without filling the disk.
//
//   build/bottleneck_store_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bottlenecks/bottleneck_store.h"
#include "bottlenecks/store_entry.h"
#include "support/captured_console.h"
#include "support/temp_dir.h"

namespace mlworker::bottlenecks {
namespace {

constexpr std::size_t kValues = 2048;
constexpr int kWrites = 1000;
constexpr std::uint64_t kEntryDiskBytes = 12288;  // 8 304 bytes in 4 KiB blocks

// `count` image digests whose entries for `computation` share one shard.
std::vector<Sha256Digest> images_in_one_shard(const Sha256Digest& computation, std::size_t count) {
  std::vector<Sha256Digest> images;
  std::string shard;
  for (int n = 0; images.size() < count; ++n) {
    const Sha256Digest image = sha256("image " + std::to_string(n));
    const std::string place = entry_place(computation, image).shard;
    if (shard.empty()) shard = place;
    if (place == shard) images.push_back(image);
  }
  return images;
}

void BM_KeepIntoOneShard(benchmark::State& state) {
  const auto resident = static_cast<std::size_t>(state.range(0));
  const bool at_share = state.range(1) != 0;
  const Sha256Digest computation = sha256("computation");
  const std::vector<Sha256Digest> images = images_in_one_shard(computation, resident + kWrites);
  const std::vector<float> values(kValues, 0.5f);
  const std::uint64_t share = (at_share ? resident : resident + kWrites + 1) * kEntryDiskBytes;

  testing::TempDir data("bottleneck_store_bench");
  testing::CapturedConsole console;
  {
    const auto filling = BottleneckStore::open(data.path().string(), computation, kValues, share * 256, console);
    for (std::size_t i = 0; i < resident; ++i) filling->keep(images[i], values);
  }
  const auto store = BottleneckStore::open(data.path().string(), computation, kValues, share * 256, console);
  std::size_t next = resident;
  store->keep(images[next++], values);  // the shard measured once, as by every job
  for (auto _ : state) store->keep(images[next++], values);
  if (!console.log().empty()) state.SkipWithError(console.log().c_str());
}
BENCHMARK(BM_KeepIntoOneShard)
    ->ArgNames({"resident", "at_share"})
    ->Args({0, 0})
    ->Args({680, 0})
    ->Args({680, 1})
    ->Args({100, 1})
    ->Iterations(kWrites - 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mlworker::bottlenecks

BENCHMARK_MAIN();
