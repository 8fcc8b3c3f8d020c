#include "retrain/training.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <utility>

#include "bottlenecks/bottleneck_store.h"
#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/images_in_flight.h"
#include "common/test_only_seed.h"
#include "host/image_download.h"
#include "host/job_control.h"
#include "host/model_access.h"
#include "retrain/batches.h"
#include "retrain/bottleneck_cache.h"
#include "retrain/export.h"
#include "retrain/flags.h"
#include "retrain/image_sets.h"
#include "retrain/model_catalogue.h"
#include "retrain/model_provisioning.h"
#include "retrain/model_report.h"
#include "retrain/progress.h"
#include "retrain/retrain_request.h"
#include "retrain/run_paths.h"
#include "retrain/run_size.h"
#include "retrain/test_evaluation.h"
#include "retrain/training_loop.h"
#include "tf/event_files.h"
#include "tf/retrain_session.h"

namespace mlworker::retrain {
namespace {

// `baseUrl` and `sets` are read first, so that a request lacking them says so before a
// percentage of the wrong kind does.
LabelledImages fetch_training_images(const RetrainJob& job) {
  const std::string base_url = job.request.base_url();
  const ImageSets sets = job.request.sets();
  const std::string image_dir = job.paths.image_dir();
  const double testing_percentage = job.settings.testing_percentage();
  const double validation_percentage = job.settings.validation_percentage();
  ImageFetching fetching;
  fetching.image_url = image_url;
  fetching.announce = [&](const std::string& url) { announce_image_url(job.console, url); };
  fetching.fetch = [&](const std::string& url, const std::string& path) { fetch_image(job.http, url, path); };
  fetching.on_progress = [&](std::int64_t n, std::int64_t total) {
    job.job_control.stop_if_canceled();
    job.job_control.update(static_cast<double>(100 * n) / static_cast<double>(total),
                           fmt::format("{} of {} images retrieved", n, total));
  };
  return fetch_labelled_images(base_url, sets, image_dir, testing_percentage, validation_percentage, fetching,
                               job.console);
}

// The four settings, each read as what it must be; a setting of the wrong kind is a
// WorkerError naming it.
tf::Distortions distortions(const TrainingSettings& settings) {
  return tf::Distortions{settings.flip_left_right(), settings.random_crop(), settings.random_scale(),
                         settings.random_brightness()};
}

tf::FinalLayerSpec final_layer_spec(const TrainingSettings& settings, const Architecture& architecture,
                                    std::size_t class_count) {
  return tf::FinalLayerSpec{static_cast<int>(class_count), settings.final_tensor_name(),
                            architecture.bottleneck_tensor_size, settings.learning_rate(), architecture.quantize_layer};
}

// The host's side of a phase: the job's cancellation flag and progress reports.
class JobProgress : public Progress {
 public:
  explicit JobProgress(JobControl& job_control) : job_control_(job_control) {}
  void stop_if_canceled() override { job_control_.stop_if_canceled(); }
  void update(double progress, const std::string& message) override { job_control_.update(progress, message); }

 private:
  JobControl& job_control_;
};

// The run's event file in the work directory and, when the curves are kept with the
// model, their own event file: every summary without its histograms, which come every
// kHistogramInterval steps and at the last. No graph: the base network's constants
// would be most of the bytes. The last step is told once the step count is read, when
// the training loop starts, so that a count of the wrong kind fails there.
class EventFile : public SummaryWriter {
 public:
  static constexpr std::int64_t kHistogramInterval = 100;

  EventFile(const std::string& dir, const std::optional<std::string>& kept_dir) : writer_(dir) {
    if (kept_dir) kept_.emplace(*kept_dir);
  }
  void add_graph(const std::string& graph_def_bytes) { writer_.add_graph(graph_def_bytes); }
  void set_step_count(std::int64_t steps) { last_step_ = steps - 1; }
  void add_summary(const std::string& summary_bytes, std::int64_t step) override {
    const tf::ParsedSummary summary(summary_bytes);
    writer_.add_summary(summary, step);
    if (kept_) kept_->add_summary(summary, step, step % kHistogramInterval == 0 || step == last_step_);
  }

 private:
  tf::EventFileWriter writer_;
  std::optional<tf::EventFileWriter> kept_;
  std::int64_t last_step_ = -1;
};

// The training curves kept with the model, while the run writes them: train/ and
// validation/ below it. None when the flag 'keep_training_curves' says so.
std::optional<std::string> kept_curves_dir(const RetrainJob& job) {
  if (!keeps_training_curves(job.settings, job.console)) return std::nullopt;
  return path_join(job.paths.temp_dir(), "training_curves");
}

std::optional<std::string> below(const std::optional<std::string>& dir, const std::string& name) {
  if (!dir) return std::nullopt;
  return path_join(*dir, name);
}

// The digest of the base network's bottleneck computation, worked out while the images
// download when the run will keep bottlenecks across runs (whether it does is said, and
// a bad flag warned about, in its turn: bottleneck_store).
std::future<std::optional<Sha256Digest>> computation_ahead(const TrainingSettings& settings, const BaseNetwork& network,
                                                           const Architecture& architecture) {
  if (!settings.bottleneck_store().asks_for_store()) return {};
  return tf::RetrainSession::bottleneck_computation_ahead(*network.graph, network.resized_input_tensor,
                                                          network.bottleneck_tensor, architecture.preparation);
}

// The store of bottlenecks kept across runs, as the flag 'bottleneck_store' asks; none
// when it is turned off, cannot be used, or the base network computes its values with
// a stateful operation.
std::unique_ptr<bottlenecks::BottleneckStore> bottleneck_store(const RetrainJob& job, const tf::RetrainSession& session,
                                                               std::future<std::optional<Sha256Digest>>& ahead,
                                                               std::size_t bottleneck_size) {
  const std::optional<std::uint64_t> limit = job.settings.bottleneck_store().limit(job.console);
  if (!limit) return nullptr;
  const std::optional<Sha256Digest> computation = ahead.valid() ? ahead.get() : session.bottleneck_computation();
  if (!computation) return nullptr;
  return bottlenecks::BottleneckStore::open(job.request.user_data_dir(), *computation, bottleneck_size, *limit,
                                            job.console);
}

std::mt19937_64 seeded_random() {
  if (const std::optional<std::uint64_t> seed = test_only_seed()) return std::mt19937_64(*seed);
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

int train_and_export(const RetrainJob& job) {
  const TrainingSettings& settings = job.settings;
  JobControl& job_control = job.job_control;
  Console& console = job.console;
  console.set_log_threshold(LogLevel::info);

  job_control.stop_if_canceled();
  job_control.update(0, "Initializing model");
  const std::optional<Architecture> architecture = find_architecture(settings.architecture(), console);
  if (!architecture) {
    console.error("Did not recognize architecture flag");
    return -1;
  }
  check_run_size(run_size_of(job.request.sets_if_object(), settings),
                 static_cast<std::uint64_t>(architecture->bottleneck_tensor_size));
  const ModelAccess model_access = model_access_logging_to(console);
  check_export_fits(job.request, settings, job.paths, *architecture, model_access);

  BaseNetwork network = provide_base_network(*architecture, settings, job.paths, job_control, job.http, console);
  std::future<std::optional<Sha256Digest>> computation = computation_ahead(settings, network, *architecture);

  job_control.scale_progress(1, 25);
  const LabelledImages labelled_images = fetch_training_images(job);
  const GroundTruths ground_truths = build_ground_truths(labelled_images, job.request.sets());

  const size_t class_count = labelled_images.size();
  if (class_count == 0) {
    console.error("No valid folders of images found at " + job.paths.image_dir());
    return -1;
  }
  if (class_count == 1) {
    console.error("Only one valid folder of images found at " + job.paths.image_dir() +
                  " - multiple classes are needed for classification.");
    return -1;
  }
  check_graph_fits(*architecture, class_count,
                   file_size(cached_graph_path(*architecture, job.paths.base_network_cache())));
  const bool distort = settings.distort_images();

  job_control.scale_progress(25, 50);
  // The whole graph (decoding, distortion, final layer, evaluation, summaries) is built
  // before the one session opens, so a graph that cannot be built fails before the
  // caching pass.
  tf::RetrainSession session(std::move(network.graph), network.resized_input_tensor, network.bottleneck_tensor,
                             architecture->preparation, final_layer_spec(settings, *architecture, class_count),
                             distort ? std::optional(distortions(settings)) : std::nullopt);
  // The graph the run's event file starts with, serialized while the caching pass runs.
  std::future<std::string> graph_bytes = std::async(std::launch::async, [&session] { return session.graph_def(); });
  BottleneckCache cache(
      labelled_images, CacheLayout{job.paths.image_dir(), job.paths.bottleneck_dir(), settings.architecture()},
      [&session](const std::string& jpeg) { return session.bottleneck_of_jpeg(jpeg); }, console);
  cache.keep_across_runs(
      bottleneck_store(job, session, computation, static_cast<std::size_t>(architecture->bottleneck_tensor_size)));
  cache.keep_in_flight(images_in_flight(console));
  JobProgress progress(job_control);
  // With distortions every training step computes its own bottlenecks; validation and
  // the final test fill the cache as they draw.
  if (!distort) cache.run_caching_pass(progress);

  const std::optional<std::string> curves = kept_curves_dir(job);
  EventFile train_writer(job.paths.summaries_dir() + "/train", below(curves, "train"));
  train_writer.add_graph(graph_bytes.get());
  EventFile validation_writer(job.paths.summaries_dir() + "/validation", below(curves, "validation"));

  job_control.scale_progress(50, 99);
  const std::int64_t steps = settings.how_many_training_steps();
  train_writer.set_step_count(steps);
  validation_writer.set_step_count(steps);
  std::mt19937_64 random = seeded_random();
  BottleneckFunction distorted;
  if (distort) distorted = [&session](const std::string& jpeg) { return session.distorted_bottleneck_of_jpeg(jpeg); };
  BatchSampler batches(cache, ground_truths, static_cast<std::size_t>(architecture->bottleneck_tensor_size), random,
                       std::move(distorted));
  SessionLayer layer(session);
  run_training_loop(settings,
                    TrainingRun{layer, batches, train_writer, validation_writer, progress, console,
                                std::chrono::system_clock::now, distort, job.paths.intermediate_output_graphs_dir()});
  const TestResult test = run_final_test(settings, job.paths.temp_dir(), layer, batches, labelled_images, console);
  const ValidationThresholds thresholds = suggest_thresholds(layer, batches, class_count, job.paths.temp_dir());
  log_model_report(labelled_images, test, thresholds, console);

  job_control.update(100, "Writing model...");
  export_model(ModelExport{job.request, settings, job.paths, *architecture, labelled_images, test,
                           metrics_text(labelled_images, test, thresholds), curves.value_or("")},
               session.frozen_graph(), model_access);
  return 0;
}

}  // namespace mlworker::retrain
