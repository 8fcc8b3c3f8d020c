// A retrain with bottlenecks kept across runs against one without: the same files, the
// same log lines and the same batches, bit for bit, on a real base network; the store
// spares the second run every computation and never keeps a distorted draw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "bottlenecks/bottleneck_store.h"
#include "common/files.h"
#include "retrain/batches.h"
#include "retrain/bottleneck_cache.h"
#include "support/captured_console.h"
#include "support/image_preparations.h"
#include "support/recording_progress.h"
#include "support/store_entries.h"
#include "support/temp_dir.h"
#include "tf/retrain_session.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker::retrain {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr int kInputSize = 24;
constexpr std::size_t kBottleneckSize = 2048;

// What a run shows of its bottlenecks.
struct CachingRun {
  std::map<std::string, std::string> files;  // bottleneck file name -> content
  std::vector<std::string> created;          // the "Creating bottleneck at" lines, directory removed
  std::vector<std::vector<float>> batches;   // bottlenecks of the drawn training batches
  int computed = 0;                          // bottlenecks the network computed
};

class KeptBottlenecks : public ::testing::Test {
 protected:
  void SetUp() override {
    tf::BaseNetworkSpec spec;
    spec.input_size = kInputSize;
    write_working_file(base_path(), tf::make_stand_in_base_network(spec));
    ensure_dir_exists(image_dir());
    ensure_dir_exists(user_data_dir());
    // Two labels of textured images; "shared.jpg" stands under both.
    const std::vector<std::pair<std::string, Category>> images = {{"1.jpg", Category::training},
                                                                  {"2.jpg", Category::training},
                                                                  {"3.jpg", Category::testing},
                                                                  {"4.jpg", Category::validation}};
    labelled_images_ = {{"stripes", {}, {}, {}}, {"dots", {}, {}, {}}};
    int seed = 1;
    for (LabelImages& label : labelled_images_) {
      for (const auto& [name, category] : images) {
        const std::string file = label.label + name;
        label.in(category).push_back(file);
        ground_truths_[file].push_back(static_cast<int>(&label - labelled_images_.data()));
        write_working_file(path_join(image_dir(), file), textured_jpeg(seed++));
      }
      label.training.push_back("shared.jpg");
      ground_truths_["shared.jpg"].push_back(static_cast<int>(&label - labelled_images_.data()));
    }
    write_working_file(path_join(image_dir(), "shared.jpg"), textured_jpeg(99));
  }

  static std::string textured_jpeg(int seed) {
    tf::Image image{30, 20, 3, {}};
    for (int i = 0; i < 30 * 20 * 3; ++i)
      image.pixels.push_back(static_cast<std::uint8_t>((i * seed * 31 + seed) % 256));
    return tf::encode_jpeg(image);
  }

  std::string base_path() const { return dir_ / "inception.pb"; }
  std::string image_dir() const { return dir_ / "images"; }
  std::string user_data_dir() const { return dir_ / "data"; }

  std::size_t store_entries() const { return testing::count_store_entries(user_data_dir()); }

  std::unique_ptr<tf::RetrainSession> session(bool distort) const {
    auto graph = tf::TrainingGraph::import_base_network(base_path());
    const tf::GraphTensor input = graph->tensor("Mul:0");
    const tf::GraphTensor bottleneck = graph->tensor("pool_3/_reshape:0");
    tf::FinalLayerSpec layer;
    layer.class_count = 2;
    layer.bottleneck_size = static_cast<int>(kBottleneckSize);
    return std::make_unique<tf::RetrainSession>(
        std::move(graph), input, bottleneck, tf::testing::retrain_preparation(kInputSize, kInputSize, 3, 128, 128),
        layer, distort ? std::optional(tf::Distortions{true, 10, 10, 10}) : std::nullopt);
  }

  // A caching pass and three training batches of five, drawn with a fixed seed.
  CachingRun run(const std::string& name, bool with_store) {
    CachingRun result;
    auto training = session(false);
    testing::CapturedConsole console;
    console.console().set_log_threshold(LogLevel::info);
    const std::string bottleneck_dir = dir_ / name;
    BottleneckCache cache(
        labelled_images_, CacheLayout{image_dir(), bottleneck_dir, "inception_v3"},
        [&](const std::string& jpeg) {
          ++result.computed;
          return training->bottleneck_of_jpeg(jpeg);
        },
        console.console());
    if (with_store) {
      cache.keep_across_runs(bottlenecks::BottleneckStore::open(user_data_dir(), *training->bottleneck_computation(),
                                                                kBottleneckSize, bottlenecks::kDefaultLimitBytes,
                                                                console.console()));
    }
    testing::RecordingProgress progress;
    cache.run_caching_pass(progress);
    std::mt19937_64 random(7);
    BatchSampler sampler(cache, ground_truths_, kBottleneckSize, random);
    for (int i = 0; i < 3; ++i) {
      const tf::FeedValues values = sampler.draw_cached_batch({false, 5}, Category::training).examples.bottlenecks;
      result.batches.emplace_back(values.begin(), values.end());
    }
    for (const auto& entry : fs::directory_iterator(bottleneck_dir)) {
      result.files[entry.path().filename()] = read_file_bytes(entry.path());
    }
    std::istringstream log(console.log());
    for (std::string line; std::getline(log, line);) {
      const std::size_t at = line.find(bottleneck_dir);
      if (at != std::string::npos) result.created.push_back(line.erase(at, bottleneck_dir.size()));
    }
    EXPECT_THAT(console.log(), ::testing::Not(HasSubstr("WARNING")));
    return result;
  }

  testing::TempDir dir_{"kept_bottlenecks"};
  LabelledImages labelled_images_;
  GroundTruths ground_truths_;
};

TEST_F(KeptBottlenecks, ARunWithTheStoreShowsWhatARunWithoutItShowsAndTheSecondComputesNothing) {
  const CachingRun without = run("without", false);
  const CachingRun first = run("first", true);
  const CachingRun second = run("second", true);
  ASSERT_EQ(without.files.size(), 9u);
  EXPECT_EQ(without.computed, 9);
  EXPECT_EQ(first.computed, 9);
  EXPECT_EQ(second.computed, 0);
  EXPECT_EQ(store_entries(), 9u);
  for (const CachingRun* with : {&first, &second}) {
    EXPECT_EQ(with->files, without.files);
    EXPECT_EQ(with->created, without.created);
    EXPECT_EQ(with->batches, without.batches);
  }
  EXPECT_EQ(without.created.size(), 9u);
  EXPECT_THAT(without.created[0], HasSubstr("INFO:mlworker:Creating bottleneck at /"));

  // An image whose bytes changed under its old name is computed again.
  write_working_file(path_join(image_dir(), "shared.jpg"), textured_jpeg(98));
  const CachingRun edited = run("edited", true);
  EXPECT_EQ(edited.computed, 1);
  EXPECT_NE(edited.files.at("shared.jpg_inception_v3.txt"), without.files.at("shared.jpg_inception_v3.txt"));
  EXPECT_EQ(store_entries(), 10u);
}

TEST_F(KeptBottlenecks, DistortedTrainingDrawsAreNeverKeptAndValidationDrawsAre) {
  auto distorting = session(true);
  testing::CapturedConsole console;
  BottleneckCache cache(
      labelled_images_, CacheLayout{image_dir(), dir_ / "distorted", "inception_v3"},
      [&](const std::string& jpeg) { return distorting->bottleneck_of_jpeg(jpeg); }, console.console());
  cache.keep_across_runs(bottlenecks::BottleneckStore::open(user_data_dir(), *distorting->bottleneck_computation(),
                                                            kBottleneckSize, bottlenecks::kDefaultLimitBytes,
                                                            console.console()));
  std::mt19937_64 random(7);
  BatchSampler sampler(cache, ground_truths_, kBottleneckSize, random,
                       [&](const std::string& jpeg) { return distorting->distorted_bottleneck_of_jpeg(jpeg); });
  EXPECT_EQ(sampler.draw_distorted_batch({false, 8}, Category::training).examples.rows, 8u);
  EXPECT_EQ(store_entries(), 0u);
  sampler.draw_cached_batch({true, 0}, Category::validation);
  EXPECT_EQ(store_entries(), 2u);
}

// The values a run keeps in memory are those its files gave; past the bound, files are
// read again.
TEST_F(KeptBottlenecks, ValuesReadOnceAreKeptInMemoryWithinTheBound) {
  testing::CapturedConsole console;
  int computed = 0;
  const auto fake = [&](const std::string&) {
    ++computed;
    return std::vector<float>{1.5f, -2.0f};
  };
  for (const std::size_t bound : {kBottleneckMemoryBytes, std::size_t{0}}) {
    const std::string bottleneck_dir = dir_ / ("memory" + std::to_string(bound));
    BottleneckCache cache(labelled_images_, CacheLayout{image_dir(), bottleneck_dir, "x"}, fake, console.console(),
                          bound);
    EXPECT_EQ(cache.bottleneck("stripes1.jpg"), (std::vector<float>{1.5f, -2.0f}));
    write_working_file(path_join(bottleneck_dir, "stripes1.jpg_x.txt"), "0.25,4");
    const std::vector<float> again = cache.bottleneck("stripes1.jpg");
    const std::vector<float> expected = bound == 0 ? std::vector<float>{0.25f, 4.0f} : std::vector<float>{1.5f, -2.0f};
    EXPECT_EQ(again, expected);
  }
  EXPECT_EQ(computed, 2);
}

}  // namespace
}  // namespace mlworker::retrain
