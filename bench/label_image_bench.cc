// What labelling costs per image: the whole job (download from an in-process host,
// preparation, inference, ranking, deletion of the file) against its parts on the same
// images and model: the bare inference on a prepared tensor, the preparation, the
// download, and the steps called one after the other without the job around them. The
// job's own bookkeeping is the difference between BM_LabelImageJob/300 and
// BM_StepsInSequence; BM_LabelImageJob/0 is what a job costs besides its images.
//
// The model is a generated classifier with a 224x224 input: cheap to run, so everything
// around it shows as clearly as it can. Job control is off (null). Times are wall-clock:
// TensorFlow works on threads of its own, which the main thread's CPU time misses.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "common/console.h"
#include "common/files.h"
#include "common/json_text.h"
#include "host/http_client.h"
#include "host/image_download.h"
#include "label_image/label_image_job.h"
#include "support/host_stub.h"
#include "support/image_preparations.h"
#include "support/quiet_console.h"
#include "support/temp_dir.h"
#include "tf/image_ops.h"
#include "tf/model_graph.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker {
namespace {

constexpr int kInputSize = 224;
constexpr float kMean = 127.5f;
constexpr float kStd = 127.5f;
constexpr int kImageSize = 256;
constexpr int kDistinctImages = 8;
constexpr int kImagesPerJob = 300;

// Everything the benchmarks share, built once.
struct Setup {
  testing::TempDir dir{"label_image_bench"};
  testing::HostStub host;
  std::vector<std::string> jpegs;
  std::string model_dir;

  Setup() {
    tf::TestClassifierSpec spec;
    spec.height = spec.width = kInputSize;
    spec.input_node = "input";
    std::string labels;
    for (int i = 0; i < 5; ++i) {
      spec.outputs.push_back({{0.5f * static_cast<float>(i - 2), 1.0f, -0.5f}, 0.1f * static_cast<float>(i)});
      labels += "label" + std::to_string(i) + "\n";
    }
    model_dir = dir / "data/models/user/bench";
    ensure_dir_exists(model_dir);
    write_file_atomically(path_join(model_dir, "model_graph.pb"), tf::make_test_classifier_graph(spec));
    write_file_atomically(path_join(model_dir, "labels.txt"), labels);
    Json description = Json::object();
    description["graph_file_name"] = "model_graph.pb";
    description["input_width"] = kInputSize;
    description["input_height"] = kInputSize;
    description["resized_input_tensor_name"] = "input:0";
    description["input_mean"] = kMean;
    description["input_std"] = kStd;
    description["final_tensor_name"] = spec.final_tensor_name;
    write_file_atomically(path_join(model_dir, "model.json"), to_json_text(description));

    for (int i = 0; i < kDistinctImages; ++i) {
      jpegs.push_back(tf::noisy_jpeg(kImageSize, static_cast<std::uint32_t>(i + 1)));
    }
    for (int id = 1; id <= kImagesPerJob; ++id) {
      host.add_image(std::to_string(id), jpegs[static_cast<size_t>(id % kDistinctImages)]);
    }
    ensure_dir_exists(dir / "work");
  }

  // The preparation the job builds for this model.
  static tf::ImagePreparer preparer() {
    return tf::ImagePreparer(tf::testing::labelling_preparation(kInputSize, kInputSize, kMean, kStd));
  }

  // The model as the job loads it, with its session open.
  tf::FrozenModel open_model() const {
    tf::FrozenModel model = tf::FrozenModel::load(path_join(model_dir, "model_graph.pb"));
    model.open_session();
    return model;
  }

  // A request for the first `image_count` images.
  std::string request_path(int image_count) {
    Json images = Json::array();
    for (int id = 1; id <= image_count; ++id) images.push_back(id);
    Json request = Json::object();
    request["job_control"] = nullptr;
    request["baseUrl"] = host.base_url();
    request["work_dir"] = dir / "work";
    request["user_data_dir"] = dir / "data";
    request["model_dir"] = "bench";
    request["images"] = images;
    request["top"] = 3;
    request["output_file"] = dir / "labels.json";
    const std::string path = dir / ("request_" + std::to_string(image_count) + ".json");
    write_file_atomically(path, to_json_text(request));
    return path;
  }
};

std::vector<float> infer(tf::FrozenModel& model, const tf::FloatTensor& prepared) {
  return model.run(prepared, "import/input", 0, "import/final_result");
}

Setup& setup() {
  static Setup instance;
  return instance;
}

void per_image(benchmark::State& state, int images_per_iteration) {
  if (images_per_iteration == 0) return;
  state.SetItemsProcessed(state.iterations() * images_per_iteration);
  state.counters["per_image"] = benchmark::Counter(static_cast<double>(state.iterations()) * images_per_iteration,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// With no images: what a job costs besides its images (reading and loading the model,
// starting the sessions, writing the result).
void BM_LabelImageJob(benchmark::State& state) {
  const int image_count = static_cast<int>(state.range(0));
  const std::vector<std::string> argv = {"mlworker", setup().request_path(image_count)};
  testing::QuietConsole quiet;
  for (auto _ : state) label_image::run_job(argv, quiet);
  per_image(state, image_count);
}
BENCHMARK(BM_LabelImageJob)->Arg(0)->Arg(kImagesPerJob)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModelRun(benchmark::State& state) {
  Setup& s = setup();
  tf::FrozenModel model = s.open_model();
  tf::ImagePreparer preparation = s.preparer();
  const tf::FloatTensor prepared = preparation.prepare(s.jpegs[0]);
  for (auto _ : state) benchmark::DoNotOptimize(infer(model, prepared));
  per_image(state, 1);
}
BENCHMARK(BM_ModelRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ImagePreparation(benchmark::State& state) {
  Setup& s = setup();
  tf::ImagePreparer preparation = s.preparer();
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(preparation.prepare(s.jpegs[i++ % s.jpegs.size()]));
  per_image(state, 1);
  double bytes = 0;
  for (const auto& jpeg : s.jpegs) bytes += static_cast<double>(jpeg.size());
  state.counters["jpeg_bytes"] = bytes / static_cast<double>(s.jpegs.size());
}
BENCHMARK(BM_ImagePreparation)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ImageDownload(benchmark::State& state) {
  Setup& s = setup();
  HttpClient http;
  testing::QuietConsole quiet;
  int id = 0;
  for (auto _ : state) {
    const std::string path = download_image(http, quiet, s.host.base_url(), 1 + id++ % kImagesPerJob, s.dir / "work");
    ::unlink(path.c_str());
  }
  per_image(state, 1);
}
BENCHMARK(BM_ImageDownload)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The job's steps for one image, called one after the other without the job around them:
// what the job would cost if its own bookkeeping were free.
void BM_StepsInSequence(benchmark::State& state) {
  Setup& s = setup();
  tf::FrozenModel model = s.open_model();
  tf::ImagePreparer preparation = s.preparer();
  HttpClient http;
  testing::QuietConsole quiet;
  int id = 0;
  for (auto _ : state) {
    const std::string path = download_image(http, quiet, s.host.base_url(), 1 + id++ % kImagesPerJob, s.dir / "work");
    const tf::FloatTensor prepared = preparation.prepare(read_file_bytes(path));
    benchmark::DoNotOptimize(infer(model, prepared));
    ::unlink(path.c_str());
  }
  per_image(state, 1);
}
BENCHMARK(BM_StepsInSequence)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Preparation and inference alternating, as in the job, without the download between them.
void BM_PrepareAndRun(benchmark::State& state) {
  Setup& s = setup();
  tf::FrozenModel model = s.open_model();
  tf::ImagePreparer preparation = s.preparer();
  size_t i = 0;
  for (auto _ : state) {
    const tf::FloatTensor prepared = preparation.prepare(s.jpegs[i++ % s.jpegs.size()]);
    benchmark::DoNotOptimize(infer(model, prepared));
  }
  per_image(state, 1);
}
BENCHMARK(BM_PrepareAndRun)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mlworker

BENCHMARK_MAIN();
