// Seeded retrain runs of each base-network family compared with the runs recorded in
// tests/data/goldens/<name>.golden: a change to how the training graph is built or run
// must leave what the job writes the same, bit for bit.
//
// Each run is the built worker as a host starts it, with MLWORKER_TEST_ONLY_SEED set
// (common/test_only_seed.h): the final layer's initial weights, the distortions' draws
// and the batches drawn are the same in every run. A small stand-in base network and
// 24 small generated images of two labels go in; 20 training steps, each evaluated,
// come out. The golden holds, in this order (support/golden_text.h):
//   input   the SHA-256 of the base network and of each image, so that a change of the
//           stand-in generators shows as such, before everything it changes
//   log     every line of the run's log that tells a step's accuracies and cross entropy,
//           the final test and the labels' figures, without the time
//   file    labels.txt, model.json and metrics.json, line by line
//   graph   the frozen model_graph.pb, node by node, attribute by attribute, value by
//           value: the trained weights and biases after step 20 among them
//   events  the training curves kept with the model (training/train, .../validation):
//           every scalar of every step (cross entropy, accuracy, the weights' and biases'
//           mean, standard deviation, maximum and minimum) and every histogram, exactly
//
// The comparison names the first line that differs, the node or event it is in and,
// within a block of values, the index of the value.
//
// oneDNN: with the library's oneDNN kernels (TF_ENABLE_ONEDNN_OPTS, on by default on
// x86) every family's results differ in their last bits from those without, and the
// quantised Mobilenet's bottleneck now and then from run to run; so every run here has
// them turned off (TF_ENABLE_ONEDNN_OPTS=0 in its environment), and the test passes
// whatever the variable is in the test's own.
//
// To record the goldens anew (after a change meant to alter the results; review the
// diff before committing it):
//   build/golden_tests --record
// which runs every case and writes tests/data/goldens/<name>.golden instead of comparing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json_text.h"
#include "common/sha256.h"
#include "support/archives.h"
#include "support/golden_text.h"
#include "support/host_stub.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;

bool recording = false;

constexpr char kSeed[] = "MLWORKER_TEST_ONLY_SEED=20260103";
constexpr char kWithoutOneDnn[] = "TF_ENABLE_ONEDNN_OPTS=0";

struct Family {
  std::string name;  // of the golden file and the test instance
  std::string architecture;
  std::string archive;     // the catalogue's path on the model server
  std::string graph_file;  // at the archive's top level
  tf::BaseNetworkSpec spec;
  Json flags = Json::object();  // beyond the training settings every run has
};

void PrintTo(const Family& family, std::ostream* os) { *os << family.name; }

std::vector<Family> families() {
  const Family inception{"Inception", "inception_v3", "/models/image/imagenet/inception-2015-12-05.tgz",
                         "classify_image_graph_def.pb", tf::BaseNetworkSpec{tf::BaseNetworkFamily::inception_v3}};
  Family distorted = inception;
  distorted.name = "InceptionDistorted";
  distorted.flags =
      Json{{"flip_left_right", true}, {"random_crop", 10}, {"random_scale", 10}, {"random_brightness", 10}};
  return {inception,
          distorted,
          {"Mobilenet", "mobilenet_1.0_128", "/models/mobilenet_v1_1.0_128_frozen.tgz", "frozen_graph.pb",
           tf::BaseNetworkSpec{tf::BaseNetworkFamily::mobilenet_v1, 1.0f, 128}},
          {"QuantizedMobilenet", "mobilenet_1.0_128_quantized", "/models/mobilenet_v1_1.0_128_quantized_frozen.tgz",
           "quantized_frozen_graph.pb", tf::BaseNetworkSpec{tf::BaseNetworkFamily::mobilenet_v1_quantized, 1.0f, 128}}};
}

// A 16 x 16 image of mostly red (label 0) or mostly blue (label 1), with a pattern of
// its own: a classifier has something to learn and every image a bottleneck of its own.
std::string labelled_jpeg(int label, int n) {
  tf::Image image{16, 16, 3, {}};
  for (int i = 0; i < 16 * 16; ++i) {
    const auto shade = static_cast<std::uint8_t>((i * 7 + n * 29) % 64);
    const std::uint8_t strong = static_cast<std::uint8_t>(160 + shade);
    image.pixels.insert(image.pixels.end(), {label == 0 ? strong : shade, shade, label == 1 ? strong : shade});
  }
  return tf::encode_jpeg(image);
}

std::string golden_path(const Family& family) {
  return std::string(MLWORKER_GOLDENS_DIR) + "/" + family.name + ".golden";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The run's log lines that tell its figures, without the time that follows the level.
std::vector<std::string> figure_lines(const std::string& log) {
  static const std::regex figures("Step \\d+: |Final test accuracy|^INFO:mlworker:Label ");
  static const std::regex time("^(\\w+:mlworker:)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)?: ");
  std::vector<std::string> lines;
  for (const std::string& line : lines_of(log)) {
    if (std::regex_search(line, figures)) lines.push_back("log " + std::regex_replace(line, time, "$1"));
  }
  return lines;
}

class Goldens : public ::testing::TestWithParam<Family> {
 protected:
  void SetUp() override {
    const Family& family = GetParam();
    base_network_ = tf::make_stand_in_base_network(family.spec);
    server_.serve(
        family.archive,
        testing::make_tgz(std::vector<std::pair<std::string, std::string>>{{family.graph_file, base_network_}}));
    sets_ = Json::object();
    for (const auto& [label, name] : {std::pair{0, "red"}, std::pair{1, "blue"}}) {
      sets_[name] = Json::array();
      for (int n = 0; n < 12; ++n) {
        const int id = 100 * (label + 1) + n;
        images_.emplace_back(id, labelled_jpeg(label, n));
        host_.add_image(std::to_string(id), images_.back().second);
        sets_[name].push_back(id);
      }
    }
  }

  Json request() const {
    Json r = Json::object();
    r["job_control"] = host_.job_control();
    r["baseUrl"] = host_.base_url();
    // Relative to the run's current directory, root_: the split of the images hashes
    // their paths, which must not depend on where the test's directory lies.
    r["work_dir"] = "work";
    r["user_data_dir"] = root_ / "data";
    r["model_dir"] = "golden";
    r["bin_dir"] = root_ / "bin";
    r["model_name"] = "Golden";
    r["sets"] = sets_;
    r["flags"] = Json{{"model_server_url", server_.base_url()},
                      {"architecture", GetParam().architecture},
                      {"how_many_training_steps", 20},
                      {"eval_step_interval", 1},
                      {"learning_rate", 0.01},
                      {"testing_percentage", 25},
                      {"validation_percentage", 25},
                      {"train_batch_size", 4},
                      {"validation_batch_size", -1},
                      {"test_batch_size", -1}};
    r["flags"].update(GetParam().flags);
    return r;
  }

  // The text of the seeded run as the golden holds it (see the top of this file).
  std::vector<std::string> seeded_run_text() {
    fs::create_directories(root_ / "bin");
    const std::string request_path = root_ / "request.json";
    write_file_atomically(request_path, to_json_text(request()));
    const testing::ProcessResult run = testing::run_process({MLWORKER_BINARY, "retrain", request_path}, false,
                                                            {kSeed, kWithoutOneDnn}, root_.path().string());
    EXPECT_EQ(run.exit_status, 0) << run.err;

    std::vector<std::string> text = {"# " + GetParam().name + ": a seeded run of 20 steps, each evaluated",
                                     "input base_network sha256 " + hex_of(sha256(base_network_))};
    for (const auto& [id, bytes] : images_)
      text.push_back(fmt::format("input image {} sha256 {}", id, hex_of(sha256(bytes))));
    for (std::string& line : figure_lines(run.err)) text.push_back(std::move(line));

    const std::string model = root_ / "data/models/user/golden";
    for (const char* name : {"labels.txt", "model.json", "metrics.json"}) {
      text.push_back(std::string("file ") + name);
      for (const std::string& line : lines_of(read_file_bytes(model + "/" + name))) text.push_back("  " + line);
    }
    text.push_back("graph model_graph.pb");
    for (std::string& line : testing::graph_text(read_file_bytes(model + "/model_graph.pb"))) {
      text.push_back(std::move(line));
    }
    for (const char* curves : {"train", "validation"}) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(model + "/training/" + curves)) files.push_back(entry.path());
      EXPECT_EQ(files.size(), 1u) << curves;
      text.push_back(std::string("events training/") + curves);
      for (std::string& line : testing::event_file_text(files.at(0).string())) text.push_back(std::move(line));
    }
    return text;
  }

  testing::TempDir root_{"goldens"};
  testing::HostStub host_;
  testing::HostStub server_;
  std::string base_network_;
  std::vector<std::pair<int, std::string>> images_;
  Json sets_;
};

TEST_P(Goldens, ASeededRunGivesTheRecordedModelCurvesAndFigures) {
  const std::vector<std::string> now = seeded_run_text();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string path = golden_path(GetParam());
  if (recording) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const std::string& line : now) out << line << '\n';
    ASSERT_TRUE(out.flush()) << "cannot write " << path;
    return;
  }
  ASSERT_TRUE(fs::exists(path)) << path << " is missing: record it with golden_tests --record";
  const std::optional<std::string> difference = testing::first_difference(lines_of(read_file_bytes(path)), now);
  EXPECT_FALSE(difference.has_value()) << path << ", " << difference.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Families, Goldens, ::testing::ValuesIn(families()),
                         [](const ::testing::TestParamInfo<Family>& instance) { return instance.param.name; });

}  // namespace
}  // namespace mlworker

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--record") mlworker::recording = true;
  }
  return RUN_ALL_TESTS();
}
