// A user model is always seen whole by the labelling job: after a retrain killed at any
// of its export's renames, and while retrains replace the model under it. Both jobs run
// as the built binary; the kill comes from a preloaded shim (support/kill_at_rename.cc).
//
// The models are told apart by their labels: an earlier test classifier of five labels,
// and retrained models of two or of three. The labelling job reports every label of
// every image (no threshold, no top), so a graph of one export read with the labels of
// another shows as a wrong set of names, or fails on an output without a label.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/files.h"
#include "common/json_text.h"
#include "support/host_stub.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using Names = std::set<std::string>;

// Each run splits the images by a hash of their paths, which hold the run's own work
// directory: 40 images a label make a label without validation or test images (0.75^40
// each) too rare to fail a run.
constexpr int kImages = 120;

const Names kEarlierLabels = {"red", "green", "blue", "bright", "dark"};
const Names kTwoLabels = {"cats", "dogs"};
const Names kThreeLabels = {"birds", "cats", "dogs"};

class ModelSeenWhole : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int id = 1; id <= kImages; ++id) {
      tf::Image image{8, 8, 3, {}};
      for (int i = 0; i < 8 * 8 * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>((i * 7 + id * 40) % 256));
      host_.add_image(std::to_string(id), tf::encode_jpeg(image));
    }
    const std::string cache = root_ / "data/models/system/inception_v3";
    fs::create_directories(cache);
    write_file_atomically(cache + "/classify_image_graph_def.pb",
                          tf::make_stand_in_base_network({tf::BaseNetworkFamily::inception_v3}));
    fs::create_directories(root_ / "work");
    make_earlier_model();
  }

  void make_earlier_model() {
    rmtree(model_dir());
    const ProcessResult made = testing::run_process({std::string(MLWORKER_TOOLS_DIR) + "/make_test_model", "--dir",
                                                     model_dir(), "--size", "32", "--mean", "127.5", "--std", "127.5",
                                                     "--input", "input:0", "--labels", "red,green,blue,bright,dark"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    // Its training curves, which the next export replaces as a whole.
    fs::create_directories(model_dir() + "/training/train");
    write_file_atomically(model_dir() + "/training/train/earlier_events", "earlier");
  }

  std::string model_dir() const { return root_ / "data/models/user/my_model"; }

  Json common_request() const {
    Json r = Json::object();
    r["job_control"] = nullptr;
    r["baseUrl"] = host_.base_url();
    r["work_dir"] = root_ / "work";
    r["user_data_dir"] = root_ / "data";
    r["model_dir"] = "my_model";
    return r;
  }

  std::string write_request(const Json& r) {
    static std::atomic<int> written{0};
    const std::string path = root_ / ("request" + std::to_string(++written) + ".json");
    write_file_atomically(path, to_json_text(r));
    return path;
  }

  // A short training of cats and dogs, with birds too for `three_labels`.
  ProcessResult retrain(bool three_labels, const std::vector<std::string>& environment = {},
                        const Json& flags = Json::object()) {
    Json r = common_request();
    r["bin_dir"] = root_.path().string();
    r["model_name"] = "Pets";
    const std::vector<std::string> labels =
        three_labels ? std::vector<std::string>{"cats", "dogs", "birds"} : std::vector<std::string>{"cats", "dogs"};
    r["sets"] = Json::object();
    for (int id = 1; id <= kImages; ++id) r["sets"][labels[static_cast<size_t>(id) % labels.size()]].push_back(id);
    r["flags"] = Json{{"how_many_training_steps", 2}, {"testing_percentage", 25}, {"validation_percentage", 25}};
    r["flags"].update(flags);
    ProcessResult run = testing::run_process({MLWORKER_BINARY, "retrain", write_request(r)}, false, environment);
    // A failure is reported and paused on, and ends with status 0 all the same.
    if (run.err.find("the job ended with") != std::string::npos) run.exit_status = 1;
    return run;
  }

  // The label names the labelling job reported for two images; a failure's text
  // instead, as the only name.
  Names labelled_names(const Json& images = Json::array({1, 2})) {
    Json r = common_request();
    static std::atomic<int> results{0};
    const std::string output = root_ / ("labels" + std::to_string(++results) + ".json");
    r["images"] = images;
    r["output_file"] = output;
    const ProcessResult run = testing::run_process({MLWORKER_BINARY, "label_image", write_request(r)});
    if (run.exit_status != 0 || !fs::exists(output)) return {"failed: " + run.err};
    Names names;
    const Json result = Json::parse(read_file_bytes(output));
    for (const auto& [id, labels] : result.items()) {
      Names of_image;
      for (const auto& [label, confidence] : labels.items()) of_image.insert(label);
      if (!names.empty() && names != of_image) return {"two images, two label sets"};
      names = of_image;
    }
    return names;
  }

  // What a reader that takes no lock finds, given the bytes of the earlier model's files.
  enum class RawModel { earlier, retrained, mixed };
  RawModel raw_model(const std::map<std::string, std::string>& earlier) const {
    int earlier_files = 0, retrained_files = 0;
    for (const auto& [name, bytes] : earlier) {
      const std::string path = model_dir() + "/" + name;
      if (!is_regular_file(path)) continue;
      const std::string now = read_file_bytes(path);
      earlier_files += now == bytes;
      retrained_files += now != bytes;
    }
    const bool earlier_curves = fs::exists(model_dir() + "/training/train/earlier_events");
    const bool metrics = fs::exists(model_dir() + "/metrics.json");
    if (earlier_files == 3 && earlier_curves && !metrics) return RawModel::earlier;
    const bool retrained_curves = fs::exists(model_dir() + "/training/validation") && !earlier_curves;
    if (retrained_files == 3 && retrained_curves && metrics) return RawModel::retrained;
    return RawModel::mixed;
  }
  std::map<std::string, std::string> model_files() const {
    std::map<std::string, std::string> files;
    for (const char* name : {"model_graph.pb", "labels.txt", "model.json"})
      files[name] = read_file_bytes(model_dir() + "/" + name);
    return files;
  }

  testing::TempDir root_{"model_whole"};
  testing::HostStub host_;
};

TEST_F(ModelSeenWhole, ARetrainKilledAtAnyRenameOfItsExportLeavesTheEarlierModelOrTheNewOne) {
  struct Kill {
    const char* when;
    // In the model directory: the record, then the graph, the labels, the description,
    // the metrics, the earlier curves to their backup and the new ones into place.
    int rename;
    const Names& expected;
  };
  const Kill kills[] = {{"before", 1, kEarlierLabels}, {"after", 1, kTwoLabels}, {"after", 2, kTwoLabels},
                        {"after", 3, kTwoLabels},      {"after", 4, kTwoLabels}, {"after", 5, kTwoLabels},
                        {"after", 6, kTwoLabels},      {"after", 7, kTwoLabels}};
  bool saw_a_mix = false;
  for (const Kill& kill : kills) {
    SCOPED_TRACE(std::string("killed ") + kill.when + " rename " + std::to_string(kill.rename));
    make_earlier_model();
    ASSERT_EQ(labelled_names(), kEarlierLabels);
    const std::map<std::string, std::string> earlier_files = model_files();
    const ProcessResult killed =
        retrain(false, {"LD_PRELOAD=" MLWORKER_KILL_SHIM, "MLWORKER_KILL_RENAMES_IN=" + model_dir() + "/",
                        "MLWORKER_KILL_AT_RENAME=" + std::to_string(kill.rename),
                        std::string("MLWORKER_KILL_WHEN=") + kill.when});
    ASSERT_EQ(killed.exit_status, -1) << "the shim did not kill it: " << killed.err;
    // Before any job opens the directory, a reader that takes no lock finds one export's
    // files wherever the record does not stand; every kill once the record is in place
    // leaves it.
    const bool record = fs::exists(model_dir() + "/.mlworker-replacement");
    EXPECT_EQ(record, std::string(kill.when) == "after");
    const RawModel raw = raw_model(earlier_files);
    if (!record) {
      EXPECT_NE(raw, RawModel::mixed) << "a mix without a record";
    }
    saw_a_mix |= raw == RawModel::mixed;
    // A labelling job of no images is enough to make the directory whole again.
    EXPECT_EQ(labelled_names(Json::array()), Names{});
    EXPECT_FALSE(fs::exists(model_dir() + "/.mlworker-replacement"));
    EXPECT_EQ(raw_model(earlier_files), &kill.expected == &kEarlierLabels ? RawModel::earlier : RawModel::retrained);
    EXPECT_EQ(labelled_names(), kill.expected);
    // Whatever the kill left, the model is whole again and nothing of the export stays.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(model_dir())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    const bool earlier = &kill.expected == &kEarlierLabels;
    if (earlier) {
      EXPECT_THAT(names,
                  ::testing::ElementsAre(".mlworker-lock", "labels.txt", "model.json", "model_graph.pb", "training"));
    } else {
      EXPECT_THAT(names, ::testing::ElementsAre(".mlworker-lock", "labels.txt", "metrics.json", "model.json",
                                                "model_graph.pb", "training"));
    }
    EXPECT_EQ(fs::exists(model_dir() + "/training/train/earlier_events"), earlier);
    EXPECT_EQ(fs::exists(model_dir() + "/training/validation"), !earlier);
  }
  EXPECT_TRUE(saw_a_mix) << "the record is what tells a mix";
}

// A model whose curves are not kept takes the earlier model's away with it; a flag of
// the wrong kind is a warning, and they are kept.
TEST_F(ModelSeenWhole, TheTrainingCurvesGoWithAModelThatKeepsNone) {
  const std::string curves = model_dir() + "/training";
  ProcessResult run = retrain(false, {}, Json{{"keep_training_curves", "no"}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(run.err, ::testing::HasSubstr("WARNING:mlworker:The flag 'keep_training_curves' must be true or "
                                            "false, not \"no\"; keeping the training curves"));
  EXPECT_TRUE(fs::is_directory(curves + "/train") && fs::is_directory(curves + "/validation"));
  EXPECT_FALSE(fs::exists(curves + "/train/earlier_events"));

  run = retrain(false, {}, Json{{"keep_training_curves", false}});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(fs::exists(curves));
  EXPECT_EQ(labelled_names(), kTwoLabels);
}

TEST_F(ModelSeenWhole, LabellingJobsWhileRetrainsReplaceTheModelNeverCombineTwoExports) {
  std::atomic<bool> retraining{true};
  std::vector<std::string> retrains_failed;
  std::thread retrains([&] {
    for (int i = 0; i < 4; ++i) {
      const ProcessResult run = retrain(i % 2 == 1);
      if (run.exit_status != 0)
        retrains_failed.push_back(run.err.substr(run.err.size() - std::min<size_t>(run.err.size(), 600)));
    }
    retraining = false;
  });
  int runs = 0;
  std::vector<std::string> wrong;
  while (retraining) {
    const Names names = labelled_names();
    ++runs;
    if (names != kEarlierLabels && names != kTwoLabels && names != kThreeLabels) {
      wrong.push_back(names.empty() ? "no label at all" : *names.begin());
    }
  }
  retrains.join();
  EXPECT_THAT(retrains_failed, ::testing::IsEmpty());
  EXPECT_GE(runs, 4);
  EXPECT_THAT(wrong, ::testing::IsEmpty()) << "of " << runs << " labelling runs";
  EXPECT_EQ(labelled_names(), kThreeLabels);
}

}  // namespace
}  // namespace mlworker
