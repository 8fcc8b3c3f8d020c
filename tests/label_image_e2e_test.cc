// The label_image job as the host meets it: the reports, the result file, the URLs on
// standard output and what stays in work_dir, for a generated classifier whose
// confidences follow from an image's mean colour. Successful and cancelled runs use the
// built binary; failures run the job in-process (the same entry the launcher calls),
// because the launcher would pause 60 seconds after each of them. Their reports still
// reach the stub host over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "bottlenecks/bottleneck_store.h"
#include "common/files.h"
#include "common/images_in_flight.h"
#include "common/input_limits.h"
#include "common/json_text.h"
#include "host/user_model.h"
#include "label_image/label_image_job.h"
#include "launcher/launcher.h"
#include "support/captured_console.h"
#include "support/fifo.h"
#include "support/host_stub.h"
#include "support/nested_json.h"
#include "support/run_process.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "tf/graph_vetting.h"
#include "tf/stand_ins/hostile_graphs.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::HostStub;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ServeOptions;
using ::testing::StartsWith;
using testing::TempDir;

constexpr int kInputSize = 8;
// 128 keeps every prepared grey level a short binary fraction, so that averaging over
// the pixels is exact and the expected confidences depend on the sigmoid alone.
constexpr int kInputMean = 128;
constexpr int kInputStd = 128;

struct TestLabel {
  std::string name;
  tf::ClassifierOutput output;
};

// Weights on the prepared channel means, which lie in [-1, 1]. The ranking changes with
// an image's brightness; "even" is exactly 0.5 for every image.
const std::vector<TestLabel>& test_labels() {
  static const std::vector<TestLabel> labels = {
      {"bright", {{1, 1, 1}, 0}},     {"dark", {{-1, -1, -1}, 0}},   {"even", {{0, 0, 0}, 0}},
      {"common", {{0, 0, 0.25f}, 2}}, {"rare", {{0.5f, 0, 0}, -10}},
  };
  return labels;
}

// A uniform grey JPEG decodes to exactly its level: each block carries only its DC
// coefficient, which quality 95 keeps exactly, and grey has no chroma. Resizing a
// uniform image keeps the level, so its prepared value is known.
std::string grey_jpeg(int level, int size = 12) {
  tf::Image image;
  image.height = image.width = size;
  image.pixels.assign(static_cast<size_t>(size * size * 3), static_cast<std::uint8_t>(level));
  return tf::encode_jpeg(image);
}

// A real JPEG whose frame header is changed to claim `size` x `size` pixels: a few hundred
// bytes that a decoder would take for a huge image.
std::string jpeg_claiming(unsigned size) {
  std::string bytes = grey_jpeg(200, 16);
  const size_t frame_header = bytes.find("\xff\xc0");
  for (size_t at : {frame_header + 5, frame_header + 7}) {
    bytes[at] = static_cast<char>(size >> 8);
    bytes[at + 1] = static_cast<char>(size & 0xFF);
  }
  return bytes;
}

// The classifier's formula, evaluated here in 32-bit floats as the graph does, with the
// sigmoid taken in double and rounded: TensorFlow's own float sigmoid may differ in the
// last bits, so results are compared to 4 ulps.
float expected_confidence(const tf::ClassifierOutput& output, int level) {
  const float prepared = (static_cast<float>(level) - kInputMean) / static_cast<float>(kInputStd);
  float logit = 0;
  for (float weight : output.colour_weights) logit += prepared * weight;
  logit += output.bias;
  return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(logit))));
}

// Label names best first with their confidences, for an image of `level`.
std::vector<std::pair<std::string, float>> expected_ranking(int level) {
  std::vector<std::pair<std::string, float>> ranking;
  for (const TestLabel& label : test_labels())
    ranking.emplace_back(label.name, expected_confidence(label.output, level));
  std::stable_sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return ranking;
}

std::string report_value(const std::string& progress, const std::string& message, bool completed, bool error) {
  return fmt::format(R"({{"progress": {}, "message": {}, "completed": {}, "error": {}}})", progress,
                     to_json_text(message), completed, error);
}

std::string labeling(int k, int n) { return fmt::format("Labeling image {} of {}", k, n); }

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Members are public so that the table of failure cases can arrange them.
class LabelImageJob : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(work_dir());
    write_model(classifier_spec(), label_names());
    request_ = Json::object();
    request_["job_control"] = host_.job_control();
    request_["baseUrl"] = host_.base_url();
    request_["work_dir"] = work_dir();
    request_["user_data_dir"] = dir_ / "data";
    request_["model_dir"] = "greys";
    request_["images"] = Json::array();
    request_["output_file"] = output_file();
  }

  static tf::TestClassifierSpec classifier_spec() {
    tf::TestClassifierSpec spec;
    spec.height = spec.width = kInputSize;
    for (const TestLabel& label : test_labels()) spec.outputs.push_back(label.output);
    return spec;
  }

  static std::vector<std::string> label_names() {
    std::vector<std::string> names;
    for (const TestLabel& label : test_labels()) names.push_back(label.name);
    return names;
  }

  // A user model directory as the retrain job leaves it.
  void write_model(const tf::TestClassifierSpec& spec, const std::vector<std::string>& labels) {
    fs::create_directories(model_dir());
    description_ = Json::object();
    description_["graph_file_name"] = "model_graph.pb";
    description_["model_dir_name"] = "greys";
    description_["model_name"] = "Greys";
    description_["bottleneck_tensor_name"] = "mean_colour:0";
    description_["bottleneck_tensor_size"] = 3;
    description_["input_width"] = spec.width;
    description_["input_height"] = spec.height;
    description_["input_depth"] = 3;
    description_["resized_input_tensor_name"] = spec.input_node + ":" + std::to_string(spec.input_output_index);
    description_["input_mean"] = kInputMean;
    description_["input_std"] = kInputStd;
    description_["quantize_layer"] = false;
    description_["final_tensor_name"] = spec.final_tensor_name;
    description_["architecture"] = "colour_test_classifier";
    description_["accuracy"] = 1.0;
    description_["accuracy_N"] = 0;
    write_file_atomically(model_file("model_graph.pb"), tf::make_test_classifier_graph(spec));
    std::string lines;
    for (const auto& label : labels) lines += label + "\n";
    write_file_atomically(model_file("labels.txt"), lines);
    write_file_atomically(model_file("model.json"), to_json_text(description_));
  }

  void change_description(const std::function<void(Json&)>& change) {
    change(description_);
    write_file_atomically(model_file("model.json"), to_json_text(description_));
  }

  // Serves a grey image per identifier and lists them as the request's images.
  void add_images(const std::vector<std::pair<Json, int>>& images) {
    for (const auto& [id, level] : images) {
      host_.add_image(id.is_string() ? id.get<std::string>() : id.dump(), grey_jpeg(level));
      request_["images"].push_back(id);
    }
  }

  std::string model_dir() const { return dir_ / "data/models/user/greys"; }
  std::string model_file(const std::string& name) const { return model_dir() + "/" + name; }
  std::string work_dir() const { return dir_ / "work"; }
  std::string output_file() const { return dir_ / "labels.json"; }
  std::string image_url(const std::string& id) const {
    return host_.base_url() + "/v1/files/image?auth_token=&imagesize=SMALL&id=" + id;
  }

  std::string write_request() {
    const std::string path = dir_ / "request.json";
    std::ofstream(path) << to_json_text(request_);
    return path;
  }

  testing::ProcessResult run_binary() {
    return testing::run_process({MLWORKER_BINARY, "label_image", write_request()});
  }

  // Runs the job in this process, as the launcher would, and keeps the plain lines it
  // wrote. Returns the failure's text, or nothing when the job ended normally.
  std::optional<std::string> run_in_process() {
    const std::vector<std::string> argv = {"mlworker", write_request()};
    std::optional<std::string> failure;
    testing::CapturedConsole console;
    try {
      EXPECT_EQ(label_image::run_job(argv, console, limits_), 0);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    stdout_ = console.out();
    log_ = console.log();
    return failure;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> messages;
    for (const auto& report : host_.reports()) messages.push_back(report.value.value("message", "<none>"));
    return messages;
  }

  std::vector<std::string> report_values() const {
    std::vector<std::string> values;
    for (const auto& report : host_.reports()) values.push_back(report.field("value").value_or("<none>"));
    return values;
  }

  std::vector<std::string> stdout_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(stdout_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Every file left in work_dir, by content.
  std::vector<std::string> work_dir_contents() const {
    std::vector<std::string> contents;
    if (!fs::exists(work_dir())) return contents;
    for (const auto& entry : fs::directory_iterator(work_dir())) contents.push_back(read_file_bytes(entry.path()));
    return contents;
  }

  Json result() const { return Json::parse(read_file_bytes(output_file())); }

  HostStub host_;
  TempDir dir_{"label_image_e2e"};
  Json request_;
  Json description_;
  TransferLimits limits_;  // of an in-process run
  std::string stdout_;
  std::string log_;  // of an in-process run
};

// ---------------------------------------------------------------------------------------
// Runs that succeed

TEST_F(LabelImageJob, LabelsEveryImageBestFirstAndReportsEachStep) {
  add_images({{7, 255}, {"night", 0}, {12, 200}});

  const auto run = run_binary();

  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(report_values(), ElementsAre(report_value("0.0", "Starting...", false, false),
                                           report_value("0.0", "Initializing...", false, false),
                                           report_value("33.333333333333336", labeling(1, 3), false, false),
                                           report_value("66.66666666666667", labeling(2, 3), false, false),
                                           report_value("100.0", labeling(3, 3), false, false),
                                           report_value("100", labeling(3, 3), true, false)));

  // Nothing of TensorFlow's start-up (its informational lines) reaches the console.
  EXPECT_EQ(run.err, "");
  // Each URL is on standard output, in the order the images were requested.
  EXPECT_EQ(run.out, image_url("7") + "\n" + image_url("night") + "\n" + image_url("12") + "\n");
  EXPECT_THAT(host_.image_requests(), ElementsAre(HasSubstr("&id=7"), HasSubstr("&id=night"), HasSubstr("&id=12")));
  EXPECT_THAT(work_dir_contents(), IsEmpty());

  const std::string text = read_file_bytes(output_file());
  const Json labels = Json::parse(text);
  EXPECT_EQ(to_json_text(labels), text) << "one line in the worker's JSON text form";
  ASSERT_THAT(member_names(labels), ElementsAre("7", "night", "12"));
  const std::vector<std::pair<std::string, int>> levels = {{"7", 255}, {"night", 0}, {"12", 200}};
  for (const auto& [id, level] : levels) {
    SCOPED_TRACE(id);
    const auto expected = expected_ranking(level);
    const Json& image = labels[id];
    ASSERT_EQ(image.size(), expected.size());
    size_t i = 0;
    for (const auto& [name, value] : image.items()) {
      EXPECT_EQ(name, expected[i].first);
      EXPECT_FLOAT_EQ(value.get<float>(), expected[i].second) << name;
      // Written as the network's float widened to double, not as a shorter decimal.
      EXPECT_EQ(value.get<double>(), static_cast<double>(static_cast<float>(value.get<double>()))) << name;
      ++i;
    }
  }
  EXPECT_THAT(text, HasSubstr(R"("even": 0.5)"));
  // sigmoid(-10.5) as a float: an exponent form with all the double's digits.
  EXPECT_THAT(text, ::testing::ContainsRegex(R"("rare": 2\.75[0-9]{10,}e-05)"));
}

// A host bundles the install tree and starts the launcher from its own bin_dir, through a
// symbolic link. Installed, then moved, the tree labels as the build tree does, with its
// libraries resolved inside itself and nothing of the build tree or the TensorFlow cache
// in reach (no library path, another home).
TEST_F(LabelImageJob, TheInstallTreeRunsAJobWhereverItIsMoved) {
  const fs::path installed = dir_ / "installed";
  const fs::path moved = dir_ / "moved";
  const auto install = testing::run_process({MLWORKER_CMAKE, "--install", MLWORKER_TOOLS_DIR, "--prefix", installed});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
  fs::rename(installed, moved);
  std::vector<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(moved)) {
    if (!entry.is_directory()) tree.push_back(fs::relative(entry.path(), moved));
  }
  EXPECT_THAT(tree, ::testing::UnorderedElementsAre(
                        "bin/mlworker", "lib/mlworker/libmlworker_jobs.so", "lib/mlworker/libmlworker_messages.so",
                        "lib/mlworker/libmlworker_base.so", "lib/mlworker/libtensorflow_cc.so.2",
                        "lib/mlworker/libtensorflow_framework.so.2"));
  const fs::path host_bin = dir_ / "host_bin";
  fs::create_directories(host_bin);
  fs::create_symlink(moved / "bin/mlworker", host_bin / "mlworker");
  const std::vector<std::string> environment = {"LD_LIBRARY_PATH=", "HOME=" + dir_ / "home"};

  const auto libraries =
      testing::run_process({"/usr/bin/ldd", moved / "lib/mlworker/libmlworker_jobs.so"}, false, environment);
  ASSERT_EQ(libraries.exit_status, 0) << libraries.err;
  for (const std::string name :
       {"libmlworker_messages.so", "libmlworker_base.so", "libtensorflow_cc.so.2", "libtensorflow_framework.so.2"}) {
    EXPECT_THAT(libraries.out, HasSubstr(name + " => " + (moved / "lib/mlworker" / name).string()));
  }
  EXPECT_THAT(libraries.out, Not(HasSubstr(MLWORKER_TOOLS_DIR)));
  EXPECT_THAT(libraries.out, Not(HasSubstr("not found")));

  const auto version = testing::run_process({host_bin / "mlworker", "version"}, false, environment);
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "1.0\n");

  add_images({{7, 255}, {"night", 0}, {12, 200}});
  const auto job = testing::run_process({host_bin / "mlworker", "label_image", write_request()}, false, environment);
  ASSERT_EQ(job.exit_status, 0) << job.err;
  EXPECT_EQ(job.err, "");
  const std::string labels = read_file_bytes(output_file());
  ASSERT_EQ(run_binary().exit_status, 0);
  EXPECT_EQ(labels, read_file_bytes(output_file())) << "the build tree's labels";
  EXPECT_EQ(Json::parse(labels).size(), 3u);
}

TEST_F(LabelImageJob, NoImagesWritesAnEmptyObjectAfterOnlyTheFirstTwoReports) {
  const auto run = run_binary();

  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_THAT(report_values(), ElementsAre(report_value("0.0", "Starting...", false, false),
                                           report_value("0.0", "Initializing...", false, false),
                                           report_value("100", "Initializing...", true, false)));
  EXPECT_EQ(read_file_bytes(output_file()), "{}");
  EXPECT_EQ(run.out, "");
}

// A host that names its result by a link into another folder finds the link in place
// and the result in the file it leads to, with that file's mode.
TEST_F(LabelImageJob, AnOutputFileThatIsALinkStaysOneAndItsTargetTakesTheResult) {
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  write_file_atomically(shared / "labels.json", "earlier result");
  fs::permissions(shared / "labels.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink("shared/labels.json", output_file());
  ASSERT_EQ(run_in_process(), std::nullopt);

  ASSERT_TRUE(fs::is_symlink(output_file()));
  EXPECT_EQ(fs::read_symlink(output_file()), "shared/labels.json");
  EXPECT_EQ(read_file_bytes(shared / "labels.json"), "{}");
  EXPECT_EQ(fs::status(shared / "labels.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // A dangling link gets its target.
  fs::remove(shared / "labels.json");
  ASSERT_EQ(run_in_process(), std::nullopt);
  EXPECT_TRUE(fs::is_symlink(output_file()));
  EXPECT_EQ(read_file_bytes(shared / "labels.json"), "{}");
}

TEST_F(LabelImageJob, SixImagesReportProgressAtSixthsOfTheWhole) {
  add_images({{1, 10}, {2, 60}, {3, 110}, {4, 160}, {5, 210}, {6, 250}});

  ASSERT_EQ(run_in_process(), std::nullopt);

  const std::vector<std::string> progress = {"16.666666666666668", "33.333333333333336", "50.0",
                                             "66.66666666666667",  "83.33333333333331",  "100.0"};
  std::vector<std::string> expected = {report_value("0.0", "Starting...", false, false),
                                       report_value("0.0", "Initializing...", false, false)};
  for (int k = 1; k <= 6; ++k) expected.push_back(report_value(progress[k - 1], labeling(k, 6), false, false));
  expected.push_back(report_value("100", labeling(6, 6), true, false));
  EXPECT_THAT(report_values(), ElementsAreArray(expected));
  EXPECT_THAT(member_names(result()), ElementsAre("1", "2", "3", "4", "5", "6"));
}

TEST_F(LabelImageJob, TopAndMinConfidenceChooseTheLabelsReported) {
  // For a white image: bright 0.95, common 0.90, even exactly 0.5, dark 0.05, rare 7.5e-05.
  struct Case {
    const char* name;
    Json top;             // null: not in the request
    Json min_confidence;  // null: not in the request
    std::vector<std::string> labels;
  };
  const std::vector<std::string> all = {"bright", "common", "even", "dark", "rare"};
  const std::vector<Case> cases = {
      {"defaults", nullptr, nullptr, all},
      {"top 3", 3, nullptr, {"bright", "common", "even"}},
      {"top 0", 0, nullptr, all},
      {"top -1", -1, nullptr, all},
      {"top beyond the labels", 10, nullptr, all},
      {"at the threshold is dropped", nullptr, 0.5, {"bright", "common"}},
      {"just below the threshold passes", nullptr, 0.4999, {"bright", "common", "even"}},
      {"integer threshold", nullptr, 0, {"bright", "common", "even", "dark", "rare"}},
      {"top then threshold", 3, 0.9, {"bright", "common"}},
      {"nothing passes", 1, 0.99, {}},
  };
  add_images({{1, 255}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    request_.erase("top");
    request_.erase("min_confidence");
    if (!c.top.is_null()) request_["top"] = c.top;
    if (!c.min_confidence.is_null()) request_["min_confidence"] = c.min_confidence;
    EXPECT_EQ(run_in_process(), std::nullopt);
    EXPECT_THAT(member_names(result()["1"]), ElementsAreArray(c.labels));
  }
}

TEST_F(LabelImageJob, RepeatedIdentifierIsLabelledAgainAndKeepsItsFirstPlace) {
  add_images({{17, 255}, {5, 0}});
  request_["images"].push_back("17");
  request_["images"].push_back(17);

  ASSERT_EQ(run_in_process(), std::nullopt);

  EXPECT_THAT(host_.image_requests(),
              ElementsAre(HasSubstr("&id=17"), HasSubstr("&id=5"), HasSubstr("&id=17"), HasSubstr("&id=17")));
  EXPECT_EQ(messages().back(), labeling(4, 4));
  EXPECT_THAT(member_names(result()), ElementsAre("17", "5"));
  EXPECT_EQ(result()["17"].begin().key(), "bright");
  EXPECT_THAT(work_dir_contents(), IsEmpty());
}

TEST_F(LabelImageJob, LabelLinesReadingAsOneNameAreRefused) {
  // "bright \t" reads back as "bright": one output's confidence would be reported under
  // the other's name.
  write_model(classifier_spec(), {"bright", "dark", "even", "common", "bright \t"});
  add_images({{1, 255}});
  const auto failure = run_in_process();
  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(*failure, HasSubstr("labels.txt names \"bright\" on lines 1 and 5"));
}

TEST_F(LabelImageJob, OutputWithoutALabelLineIsHarmlessWhileBelowTheThreshold) {
  write_model(classifier_spec(), {"bright", "dark", "even", "common"});  // none for rare
  add_images({{1, 255}});
  request_["min_confidence"] = 0.01;

  ASSERT_EQ(run_in_process(), std::nullopt);
  EXPECT_THAT(member_names(result()["1"]), ElementsAre("bright", "common", "even", "dark"));
}

TEST_F(LabelImageJob, InputIsFedThroughTheOutputIndexOfItsName) {
  tf::TestClassifierSpec spec = classifier_spec();
  spec.input_node = "Images";
  spec.input_output_index = 2;
  write_model(spec, label_names());
  change_description([](Json& d) { d["resized_input_tensor_name"] = "Images:2:ignored"; });
  add_images({{1, 0}});

  ASSERT_EQ(run_in_process(), std::nullopt);
  EXPECT_EQ(result()["1"].begin().key(), "dark");
  EXPECT_FLOAT_EQ(result()["1"]["dark"].get<float>(), expected_confidence(test_labels()[1].output, 0));
}

// A model whose input is wider than it is tall takes images of input_height rows and
// input_width columns. The image, 12 x 12 with its top three rows white, keeps two of
// six rows white when resized to 6 rows (a scale of 2 samples rows 0, 2, ..., 10), so
// its prepared mean is (2 x 127/128 - 4) / 6 exactly; resized to 10 rows it would be
// near -0.48. (The library takes a fed image of any shape, so sides swapped would fail
// nowhere else.)
TEST_F(LabelImageJob, ANonSquareInputIsResizedToItsHeightAndWidth) {
  tf::TestClassifierSpec spec = classifier_spec();
  spec.height = 6;
  spec.width = 10;
  write_model(spec, {"r", "g", "b"});
  change_description([](Json& d) { d["final_tensor_name"] = "mean_colour"; });
  tf::Image image{12, 12, 3, std::vector<std::uint8_t>(12 * 12 * 3, 0)};
  std::fill_n(image.pixels.begin(), 3 * 12 * 3, std::uint8_t{255});
  host_.add_image("1", tf::encode_png(image));
  request_["images"].push_back(1);

  ASSERT_EQ(run_in_process(), std::nullopt);
  for (const char* channel : {"r", "g", "b"}) EXPECT_EQ(result()["1"][channel].get<double>(), -0.3359375) << channel;
}

// A model file may be a link, as long as it leads to a regular file.
TEST_F(LabelImageJob, ModelFilesMayBeLinksToRegularFiles) {
  add_images({{1, 255}});
  for (const char* file : {"model_graph.pb", "labels.txt", "model.json"}) {
    fs::rename(model_file(file), dir_ / file);
    fs::create_symlink(dir_ / file, model_file(file));
  }

  ASSERT_EQ(run_in_process(), std::nullopt);
  EXPECT_EQ(result()["1"].begin().key(), "bright");
}

// With the channel means as the model's output, the result file shows the prepared input
// itself: mean and std 127.5 turn the pixel value 1 into the 32-bit quotient -126.5/127.5.
// A multiplication by the reciprocal would give -0.9921569228172302.
TEST_F(LabelImageJob, PreparedInputIsATrue32BitDivision) {
  tf::TestClassifierSpec spec = classifier_spec();
  spec.height = spec.width = 1;  // one pixel, so the mean is the value itself
  write_model(spec, {"r", "g", "b"});
  change_description([](Json& d) {
    d["final_tensor_name"] = "mean_colour";
    d["input_mean"] = 127.5;
    d["input_std"] = 127.5;
  });
  add_images({{1, 1}});

  ASSERT_EQ(run_in_process(), std::nullopt);
  EXPECT_THAT(read_file_bytes(output_file()), HasSubstr(R"("r": -0.9921568632125854)"));
}

// ---------------------------------------------------------------------------------------
// Cancellation

TEST_F(LabelImageJob, CancelledBeforeTheFirstImageEndsWithOnlyTheCompletionReport) {
  add_images({{1, 255}, {2, 0}});
  write_file_atomically(output_file(), "earlier result");
  host_.set_canceled(true);

  const auto run = run_binary();

  EXPECT_EQ(run.exit_status, kCanceledStatus) << run.err;
  EXPECT_LT(run.seconds, 30) << "a cancelled job must not pause";
  EXPECT_THAT(report_values(), ElementsAre(report_value("0.0", "Starting...", false, false),
                                           report_value("0.0", "Initializing...", false, false),
                                           report_value("100", "Initializing...", true, false)));
  EXPECT_THAT(host_.image_requests(), IsEmpty());
  EXPECT_THAT(work_dir_contents(), IsEmpty());
  EXPECT_EQ(read_file_bytes(output_file()), "earlier result");
}

TEST_F(LabelImageJob, CancelledAtALaterImageCompletesWithThePreviousImagesMessage) {
  add_images({{1, 255}, {2, 0}, {3, 100}, {4, 50}});
  host_.cancel_from_read(3);

  const auto run = run_binary();

  EXPECT_EQ(run.exit_status, kCanceledStatus) << run.err;
  EXPECT_THAT(report_values(), ElementsAre(report_value("0.0", "Starting...", false, false),
                                           report_value("0.0", "Initializing...", false, false),
                                           report_value("25.0", labeling(1, 4), false, false),
                                           report_value("50.0", labeling(2, 4), false, false),
                                           report_value("100", labeling(2, 4), true, false)));
  EXPECT_EQ(run.out, image_url("1") + "\n" + image_url("2") + "\n");
  EXPECT_THAT(work_dir_contents(), IsEmpty());
  EXPECT_FALSE(fs::exists(output_file()));
}

// ---------------------------------------------------------------------------------------
// Images in flight: what a host, the console and work_dir see of a job is that of one
// image at a time, but for when the image requests come.

// All of one job that anyone outside it sees, but the timing.
struct SeenOfAJob {
  std::vector<std::string> reports;
  std::vector<std::string> image_requests;  // compared apart: their timing may change
  std::string out;
  std::string log;
  std::multiset<std::string> left_in_work_dir;
  std::string result;
  std::string failure;

  bool operator==(const SeenOfAJob& o) const {
    return std::tie(reports, out, log, left_in_work_dir, result, failure) ==
           std::tie(o.reports, o.out, o.log, o.left_in_work_dir, o.result, o.failure);
  }
};

std::ostream& operator<<(std::ostream& out, const SeenOfAJob& seen) {
  out << "failure '" << seen.failure << "', " << seen.left_in_work_dir.size() << " files left, reports:\n";
  for (const auto& report : seen.reports) out << "  " << report << "\n";
  return out << "output:\n" << seen.out << "log:\n" << seen.log << "result: " << seen.result;
}

class OneLabellingJob : public LabelImageJob {
  void TestBody() override {}
};

SeenOfAJob label_with_in_flight(const char* in_flight, const std::function<void(LabelImageJob&)>& arrange) {
  OneLabellingJob job;
  job.SetUp();
  job.add_images({{1, 255}, {2, 0}, {3, 100}, {"four", 50}, {5, 200}, {6, 10}, {7, 128}, {3, 90}, {9, 30}});
  arrange(job);
  SeenOfAJob seen;
  {
    const testing::ScopedEnvironment setting(kImagesInFlightVariable, in_flight);
    try {
      seen.failure = job.run_in_process().value_or("");
    } catch (const JobCanceledException&) {
      seen.failure = "cancelled";
    }
  }
  seen.reports = job.report_values();
  seen.image_requests = job.host_.image_requests();
  seen.out = job.stdout_;
  seen.log = job.log_;
  for (const std::string& content : job.work_dir_contents()) seen.left_in_work_dir.insert(content);
  seen.result = fs::exists(job.output_file()) ? read_file_bytes(job.output_file()) : "<none>";
  // The host's address, the job's directory and the names of downloads differ from job
  // to job.
  std::vector<std::string*> texts = {&seen.out, &seen.log, &seen.failure};
  for (std::string& report : seen.reports) texts.push_back(&report);
  for (std::string* text : texts) {
    for (const std::string& own : {job.host_.base_url(), std::string(job.dir_.path())}) {
      for (std::size_t at; (at = text->find(own)) != std::string::npos;) text->replace(at, own.size(), "<own>");
    }
    *text = std::regex_replace(*text, std::regex("[0-9a-f]{32}\\.jpg"), "<random>.jpg");
  }
  return seen;
}

TEST(LabelImageInFlight, ManyInFlightShowWhatOneAtATimeShows) {
  const std::string undecodable = "not a JPEG at all";
  const struct {
    const char* what;
    std::function<void(LabelImageJob&)> arrange;
    std::size_t files_left;
  } cases[] = {
      {"every image labelled", [](LabelImageJob&) {}, 0},
      {"the fifth image answered with an error status",
       [](LabelImageJob& j) { j.host_.add_image("5", grey_jpeg(200), ServeOptions::error_status(500)); }, 0},
      {"the fifth image cut short",
       [](LabelImageJob& j) { j.host_.add_image("5", grey_jpeg(200), ServeOptions::cut_short(40)); }, 1},
      {"the fifth image does not decode", [&](LabelImageJob& j) { j.host_.add_image("5", undecodable); }, 1},
      {"a cancellation at the fourth image", [](LabelImageJob& j) { j.host_.cancel_from_read(4); }, 0},
  };
  for (const auto& c : cases) {
    const SeenOfAJob one = label_with_in_flight("1", c.arrange);
    EXPECT_EQ(one.left_in_work_dir.size(), c.files_left) << c.what;
    for (const auto& [in_flight, ahead] : {std::pair("3", 2u), std::pair("8", 7u)}) {
      const SeenOfAJob many = label_with_in_flight(in_flight, c.arrange);
      EXPECT_EQ(many, one) << c.what << ", " << in_flight << " in flight";
      // The same requests in the same order, and at most in_flight - 1 beyond the last
      // image reached.
      ASSERT_GE(many.image_requests.size(), one.image_requests.size()) << c.what;
      EXPECT_TRUE(std::equal(one.image_requests.begin(), one.image_requests.end(), many.image_requests.begin()))
          << c.what;
      EXPECT_LE(many.image_requests.size(), one.image_requests.size() + ahead) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Failures: each ends with an error report and a completion report carrying the
// failure's text, after the reports of what was done before it, and leaves an earlier
// result file as it was.

// Reports that precede a failure, for a request of images 1 and 2.
enum class FailsAt { before_initializing, before_first_image, at_first_image, after_last_image };

struct FailureCase {
  std::string name;
  std::function<void(LabelImageJob&)> arrange;
  FailsAt fails_at;
  std::string text;  // part of the failure's text
  std::vector<std::string> left_in_work_dir = {};
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class LabelImageFailure : public LabelImageJob, public ::testing::WithParamInterface<FailureCase> {};

std::vector<FailureCase> failure_cases() {
  using Job = LabelImageJob;
  std::vector<FailureCase> cases;
  const std::string image_bytes = grey_jpeg(255);
  const auto before = FailsAt::before_initializing;
  for (const char* member : {"user_data_dir", "model_dir", "work_dir", "baseUrl"}) {
    cases.push_back({std::string("RequestLacks_") + member, [=](Job& j) { j.request_.erase(member); }, before, member});
  }
  const std::vector<std::pair<std::string, std::string>> refused_model_dirs = {
      {"Empty", ""},
      {"Dot", "."},
      {"DotDot", ".."},
      {"Absolute", "/abs"},
      // Nested names are fine, but every segment must be a plain name; the last three
      // would name this very model if they were taken as paths.
      {"EmptySegment", "a//greys"},
      {"EndingInASeparator", "greys/"},
      {"DotSegment", "./greys"},
      {"DotDotSegment", "greys/../greys"}};
  for (const auto& [name, model_dir] : refused_model_dirs) {
    cases.push_back({"ModelDir" + name, [=](Job& j) { j.request_["model_dir"] = model_dir; }, before, "model_dir"});
  }
  cases.push_back({"NoModelJson", [](Job& j) { fs::remove(j.model_file("model.json")); }, before, "model.json"});
  const std::vector<std::pair<std::string, std::string>> bad_descriptions = {
      {"ModelJsonWithByteOrderMark", "\xEF\xBB\xBF{}"},
      {"ModelJsonNotUtf8", "{\"graph_file_name\": \"\xFF\"}"},
      {"ModelJsonNotJson", "graph_file_name = model_graph.pb"},
      {"ModelJsonNestedTooDeeply",
       "{\"input_mean\": " + testing::nested_json_text(100000, testing::Nesting::mixed) + "}"},
  };
  for (const auto& [name, text] : bad_descriptions) {
    cases.push_back(
        {name, [=](Job& j) { write_file_atomically(j.model_file("model.json"), text); }, before, "model.json"});
  }
  for (const char* member : {"graph_file_name", "input_height", "input_width", "input_mean", "input_std",
                             "resized_input_tensor_name", "final_tensor_name"}) {
    cases.push_back({std::string("ModelJsonLacks_") + member,
                     [=](Job& j) { j.change_description([=](Json& d) { d.erase(member); }); }, before, member});
  }
  // 2^32 + 299 would wrap to a plausible 299 if it were narrowed unchecked.
  for (const auto& [name, member, value] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"InputHeightReal", "input_height", Json(299.0)},
           {"InputWidthOutOfRange", "input_width", Json(4294967595LL)},
           {"InputMeanText", "input_mean", Json("127.5")}}) {
    cases.push_back({name, [=](Job& j) { j.change_description([=](Json& d) { d[member] = value; }); }, before,
                     "'" + member + "' of model.json"});
  }
  // Sizes are bounded before memory is spent on them; input_std divides every pixel in
  // 32-bit floats, so a zero there, or a number beyond that range, would make every
  // confidence NaN and the result empty.
  for (const auto& [name, member, value] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"InputHeightZero", "input_height", Json(0)},
           {"InputWidthNegative", "input_width", Json(-8)},
           {"InputHeightBeyondTheLimit", "input_height", Json(kMaxModelInputSize + 1)},
           {"InputWidthHuge", "input_width", Json(20000)},
           {"InputStdZero", "input_std", Json(0)},
           {"InputStdRealZero", "input_std", Json(-0.0)},
           {"InputStdRoundsToZero", "input_std", Json(1e-50)},
           {"InputStdBeyondFloats", "input_std", Json(1e39)},
           {"InputStdDenormal", "input_std", Json(1e-45)},
           {"InputMeanBeyondFloats", "input_mean", Json(-1e39)}}) {
    cases.push_back({name, [=](Job& j) { j.change_description([=](Json& d) { d[member] = value; }); }, before,
                     "'" + member + "' of model.json must be"});
  }
  for (const auto& [name, graph_file] : std::vector<std::pair<std::string, std::string>>{
           {"GraphFileAbsolute", "/etc/hostname"},
           {"GraphFileOutside", "../greys/model_graph.pb"},
           {"GraphFileInASubdirectory", "sub/model_graph.pb"},
           {"GraphFileEmpty", ""},
           {"GraphFileDot", "."},
           {"GraphFileWithNul", std::string("model_graph.pb") + '\0' + "/../../x"}}) {
    cases.push_back({name, [=](Job& j) { j.change_description([=](Json& d) { d["graph_file_name"] = graph_file; }); },
                     before, "'graph_file_name' of model.json must be a plain file name"});
  }
  // A member cut short at a NUL character would name another file or server.
  for (const char* member : {"user_data_dir", "model_dir", "work_dir", "baseUrl"}) {
    cases.push_back({std::string("NulIn_") + member,
                     [=](Job& j) { j.request_[member] = j.request_[member].get<std::string>() + '\0' + "/../x"; },
                     before, std::string("The request's member '") + member + "' holds a NUL character"});
  }
  // Model files that are not regular files or too large fail without being read: a
  // FIFO would hang the job, a device would feed it without end.
  const auto fifo = [](const std::string& path) {
    fs::remove(path);
    testing::make_fifo(path);
  };
  const auto link_to_zero = [](const std::string& path) {
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
  };
  const auto grow_to = [](const std::string& path, std::uint64_t size) { fs::resize_file(path, size); };
  const std::string not_regular = "is not a regular file";
  const auto too_large = [](std::uint64_t limit) { return fmt::format("is larger than the limit of {} bytes", limit); };
  cases.push_back({"ModelJsonIsAFifo", [=](Job& j) { fifo(j.model_file("model.json")); }, before, not_regular});
  cases.push_back({"ModelJsonTooLarge", [=](Job& j) { grow_to(j.model_file("model.json"), kMaxModelJsonBytes + 1); },
                   before, too_large(kMaxModelJsonBytes)});
  cases.push_back({"GraphIsAFifo", [=](Job& j) { fifo(j.model_file("model_graph.pb")); }, FailsAt::before_first_image,
                   not_regular});
  cases.push_back({"GraphIsALinkToADevice", [=](Job& j) { link_to_zero(j.model_file("model_graph.pb")); },
                   FailsAt::before_first_image, not_regular});
  cases.push_back({"GraphIsADirectory",
                   [](Job& j) {
                     fs::remove(j.model_file("model_graph.pb"));
                     fs::create_directory(j.model_file("model_graph.pb"));
                   },
                   FailsAt::before_first_image, not_regular});
  cases.push_back({"GraphTooLarge", [=](Job& j) { grow_to(j.model_file("model_graph.pb"), kMaxGraphFileBytes + 1); },
                   FailsAt::before_first_image, too_large(kMaxGraphFileBytes)});
  cases.push_back(
      {"LabelsAreAFifo", [=](Job& j) { fifo(j.model_file("labels.txt")); }, FailsAt::before_first_image, not_regular});
  cases.push_back({"LabelsAreALinkToADevice", [=](Job& j) { link_to_zero(j.model_file("labels.txt")); },
                   FailsAt::before_first_image, not_regular});
  cases.push_back({"LabelsTooLarge", [=](Job& j) { grow_to(j.model_file("labels.txt"), kMaxLabelsFileBytes + 1); },
                   FailsAt::before_first_image, too_large(kMaxLabelsFileBytes)});
  for (const auto& [name, input] : std::vector<std::pair<std::string, std::string>>{
           {"InputNameWithoutColon", "Mul"}, {"InputIndexNotNumeric", "Mul:first"}, {"InputIndexEmpty", "Mul::0"}}) {
    cases.push_back({name,
                     [=](Job& j) { j.change_description([=](Json& d) { d["resized_input_tensor_name"] = input; }); },
                     before, "resized_input_tensor_name"});
  }
  // Of two faults in model.json, the one read first is reported: the input name is split
  // as it is read, after input_std and before final_tensor_name.
  for (const auto& [name, input, lacking, text] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {"InputNameWithoutColonBeforeLackingOutputName", "Mul", "final_tensor_name",
            "lacks the ':<output index>' part"},
           {"InputIndexNotNumericBeforeLackingOutputName", "Mul:first", "final_tensor_name",
            "has no numeric output index"},
           {"LackingInputStdBeforeInputNameWithoutColon", "Mul", "input_std", "'input_std'"}}) {
    cases.push_back({name,
                     [=](Job& j) {
                       j.change_description([=](Json& d) {
                         d["resized_input_tensor_name"] = input;
                         d.erase(lacking);
                       });
                     },
                     before, text});
  }

  const auto initialized = FailsAt::before_first_image;
  cases.push_back(
      {"NoGraphFile", [](Job& j) { fs::remove(j.model_file("model_graph.pb")); }, initialized, "model_graph.pb"});
  cases.push_back({"GraphDoesNotParse",
                   [](Job& j) { write_file_atomically(j.model_file("model_graph.pb"), "not a graph"); }, initialized,
                   "model_graph.pb"});
  // The graph would overwrite the result file each time its output is fetched.
  cases.push_back({"GraphWritesAFile",
                   [](Job& j) {
                     write_file_atomically(j.model_file("model_graph.pb"),
                                           tf::with_file_writer(tf::make_test_classifier_graph(j.classifier_spec()),
                                                                "final_result", j.output_file(), "overwritten"));
                   },
                   initialized, "holds node 'escape/write' of operation 'WriteFile', which reaches outside tensors"});
  // Run as it is, the graph would wait for ever at the first image.
  cases.push_back({"GraphWaitsOnAnUnfilledQueue",
                   [](Job& j) {
                     write_file_atomically(
                         j.model_file("model_graph.pb"),
                         tf::with_unfilled_queue(tf::make_test_classifier_graph(j.classifier_spec()), "final_result"));
                   },
                   initialized,
                   "holds node 'stall/queue' of operation 'FIFOQueueV2', which can wait on something outside the run"});
  // Run as it is, the graph would spin for ever at the first image.
  cases.push_back({"GraphLoopsForEver",
                   [](Job& j) {
                     write_file_atomically(
                         j.model_file("model_graph.pb"),
                         tf::with_endless_loop(tf::make_test_classifier_graph(j.classifier_spec()), "final_result"));
                   },
                   initialized, "holds node 'spin/next' of operation 'NextIteration', which can repeat for ever"});
  cases.push_back({"NoLabelsFile", [](Job& j) { fs::remove(j.model_file("labels.txt")); }, initialized, "labels.txt"});
  // "red " reads back as "red": one output's confidence would be reported under the
  // other's name.
  cases.push_back({"LabelsNameOneLabelTwice",
                   [](Job& j) { write_file_atomically(j.model_file("labels.txt"), "red\ngreen\nred \n"); }, initialized,
                   "labels.txt names \"red\" on lines 1 and 3"});
  cases.push_back({"NoInputNode",
                   [](Job& j) { j.change_description([](Json& d) { d["resized_input_tensor_name"] = "Missing:0"; }); },
                   initialized, "import/Missing"});
  cases.push_back({"NoOutputNode",
                   [](Job& j) { j.change_description([](Json& d) { d["final_tensor_name"] = "missing_result"; }); },
                   initialized, "import/missing_result"});
  cases.push_back({"RequestLacksImages", [](Job& j) { j.request_.erase("images"); }, initialized, "images"});
  cases.push_back({"CancelAnswerNestedTooDeeply",
                   [](Job& j) { j.host_.set_read_value(testing::nested_json_text(100000, testing::Nesting::arrays)); },
                   initialized, "/jobs/read (its 'value') nests arrays and objects more than"});

  // A host that stops answering ends the job at the silence limit instead of holding it.
  const auto hushed = [](Job& j) { j.limits_.silence = std::chrono::seconds(1); };
  cases.push_back({"CancellationReadUnanswered",
                   [=](Job& j) {
                     hushed(j);
                     j.host_.hold_reads_from(1);
                   },
                   initialized, "/jobs/read failed: Timeout was reached (Operation too slow"});

  const auto first_image = FailsAt::at_first_image;
  cases.push_back({"ImageStopsArriving",
                   [=](Job& j) {
                     hushed(j);
                     j.host_.add_image("1", image_bytes, ServeOptions::stalled(100));
                   },
                   first_image,
                   "id=1 failed: Timeout was reached (Operation too slow",
                   {image_bytes.substr(0, 100)}});
  cases.push_back({"ImageErrorStatus",
                   [=](Job& j) { j.host_.add_image("1", image_bytes, ServeOptions::error_status(500)); }, first_image,
                   "500"});
  cases.push_back({"ImageCutShort",
                   [=](Job& j) { j.host_.add_image("1", image_bytes, ServeOptions::cut_short(100)); },
                   first_image,
                   "id=1",
                   {image_bytes.substr(0, 100)}});
  cases.push_back({"ImageBodyOverTheCeiling",
                   [=](Job& j) { j.host_.add_image("1", image_bytes, ServeOptions::padded(kMaxImageBodyBytes + 1)); },
                   first_image, "stopped: the image is larger than the 268435456 bytes the worker downloads"});
  cases.push_back({"ImageClaimsTooManyPixels",
                   [](Job& j) { j.host_.add_image("1", jpeg_claiming(12000)); },
                   first_image,
                   "Image 1 is 12000 x 12000 pixels, more than the 100000000 the worker decodes",
                   {jpeg_claiming(12000)}});
  cases.push_back({"ImageNotJpeg",
                   [](Job& j) { j.host_.add_image("1", "not an image at all"); },
                   first_image,
                   "Cannot label image 1",
                   {"not an image at all"}});
  // The image goes to an output that the confidences do not depend on, so the session
  // misses its real input.
  cases.push_back({"InferenceFails",
                   [](Job& j) {
                     tf::TestClassifierSpec spec = j.classifier_spec();
                     spec.input_node = "Images";
                     spec.input_output_index = 2;
                     j.write_model(spec, j.label_names());
                     j.change_description([](Json& d) { d["resized_input_tensor_name"] = "Images:1"; });
                   },
                   first_image,
                   "Cannot label image 1",
                   {image_bytes}});
  cases.push_back(
      {"WorkDirMissing", [](Job& j) { j.request_["work_dir"] = j.dir_ / "missing"; }, first_image, "missing"});
  cases.push_back({"OutputWithoutLabelLine",
                   [](Job& j) { write_file_atomically(j.model_file("labels.txt"), "bright\ndark\neven\ncommon\n"); },
                   first_image,
                   "labels.txt",
                   {image_bytes}});

  const auto last_image = FailsAt::after_last_image;
  cases.push_back(
      {"RequestLacksOutputFile", [](Job& j) { j.request_.erase("output_file"); }, last_image, "output_file"});
  cases.push_back({"NulIn_output_file",
                   [](Job& j) { j.request_["output_file"] = j.dir_ / "out" + '\0' + "/../../x.json"; }, last_image,
                   "The request's member 'output_file' holds a NUL character"});
  cases.push_back({"OutputFileInMissingDirectory",
                   [](Job& j) { j.request_["output_file"] = j.dir_ / "no/such/dir/labels.json"; }, last_image,
                   "no/such/dir: No such file or directory"});
  return cases;
}

TEST_P(LabelImageFailure, EndsWithAnErrorReportAfterWhatWasDone) {
  const FailureCase& c = GetParam();
  add_images({{1, 255}, {2, 0}});
  write_file_atomically(output_file(), "earlier result");
  c.arrange(*this);

  const std::optional<std::string> failure = run_in_process();

  ASSERT_TRUE(failure.has_value()) << "the job did not fail";
  EXPECT_THAT(*failure, HasSubstr(c.text));
  const std::vector<std::string> done = {"Starting...", "Initializing...", labeling(1, 2), labeling(2, 2)};
  const size_t reports_before = static_cast<size_t>(c.fails_at) + 1;
  std::vector<std::string> expected(done.begin(), done.begin() + reports_before);
  expected.push_back(*failure);
  expected.push_back(*failure);
  EXPECT_THAT(messages(), ElementsAreArray(expected));
  const auto values = report_values();
  if (values.size() >= 2) {
    EXPECT_EQ(values[values.size() - 2], report_value("100.0", *failure, true, true));
    EXPECT_EQ(values.back(), report_value("100", *failure, true, true));
  }

  // Every image reached was announced, also one whose request then failed.
  std::vector<std::string> announced;
  if (c.fails_at >= FailsAt::at_first_image) announced.push_back(image_url("1"));
  if (c.fails_at == FailsAt::after_last_image) announced.push_back(image_url("2"));
  EXPECT_THAT(stdout_lines(), ElementsAreArray(announced));
  EXPECT_THAT(work_dir_contents(), ElementsAreArray(c.left_in_work_dir));
  if (fs::exists(work_dir())) {
    for (const auto& entry : fs::directory_iterator(work_dir())) {
      EXPECT_THAT(entry.path().filename().string(), ::testing::MatchesRegex("[0-9a-f]{32}\\.jpg"));
    }
  }
  EXPECT_EQ(read_file_bytes(output_file()), "earlier result");
  EXPECT_FALSE(fs::exists(dir_ / "no/such/dir/labels.json"));
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

INSTANTIATE_TEST_SUITE_P(, LabelImageFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The process's peak resident memory in kB, as the kernel counts it since the last reset.
long peak_resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(LabelImageJob, AnImageClaimingTooManyPixelsIsRefusedWithoutDecodingIt) {
  host_.add_image("1", jpeg_claiming(12000));
  request_["images"] = Json::array({1});
  // The high-water mark starts again from what the process holds now.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = peak_resident_kb();

  const auto failure = run_in_process();

  EXPECT_EQ(failure, "Image 1 is 12000 x 12000 pixels, more than the 100000000 the worker decodes");
  // Decoding it would take 432 MB for its bytes alone, and four times that as floats.
  EXPECT_LT(peak_resident_kb() - before, 200 * 1024);
}

TEST_F(LabelImageJob, MissingGraphFailsEvenWithNoImagesToLabel) {
  fs::remove(model_file("model_graph.pb"));
  write_file_atomically(output_file(), "earlier result");

  const auto failure = run_in_process();

  ASSERT_TRUE(failure.has_value());
  EXPECT_THAT(messages(), ElementsAre("Starting...", "Initializing...", *failure, *failure));
  EXPECT_EQ(read_file_bytes(output_file()), "earlier result");
}

// The last resort for a run that never returns and that the library cannot end: here a
// model whose result waits on an operation whose kernel never returns (a test-only one,
// preloaded into the worker), with the limit of a run cut to 2 s for tests. The job
// fails as at any other failure, the launcher reports and pauses, and the process ends
// with its usual status although the run still goes on. Takes a minute: the pause.
TEST_F(LabelImageJob, ARunThatNeverReturnsEndsTheJobAtTheLimitWithItsErrorReport) {
  write_file_atomically(model_file("model_graph.pb"),
                        tf::with_never_returning_operation(tf::make_test_classifier_graph(classifier_spec()),
                                                           classifier_spec().final_tensor_name));
  add_images({{1, 255}, {2, 0}});
  write_file_atomically(output_file(), "earlier result");

  const auto run =
      testing::run_process({MLWORKER_BINARY, "label_image", write_request()}, false,
                           {"LD_PRELOAD=" MLWORKER_NEVER_RETURNING_OP, "MLWORKER_TEST_ONLY_RUN_TIME_LIMIT_MS=2000"});

  const std::vector<std::string> reports = messages();
  ASSERT_EQ(reports.size(), 5u) << ::testing::PrintToString(reports);
  EXPECT_THAT(reports, ElementsAre("Starting...", "Initializing...", labeling(1, 2),
                                   AllOf(StartsWith("Cannot label image 1 ("),
                                         EndsWith("): The run of the model " + model_file("model_graph.pb") +
                                                  " took longer than the limit of 2 s")),
                                   reports[3]));
  EXPECT_THAT(run.err, HasSubstr("mlworker: the job ended with mlworker::WorkerError: " + reports[3]));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_GE(run.seconds, 62.0);
  EXPECT_LT(run.seconds, 120.0);
  EXPECT_EQ(read_file_bytes(output_file()), "earlier result");
}

// ---------------------------------------------------------------------------------------
// Bottlenecks kept across runs

class KeptBottleneckLabelling : public LabelImageJob {
 protected:
  std::string store_dir() const { return dir_ / ("data/" + std::string(bottlenecks::kStoreDirectory)); }

  // Entry path -> inode.
  std::map<std::string, ino_t> entries() const {
    std::map<std::string, ino_t> found;
    if (!fs::exists(store_dir())) return found;
    for (const auto& entry : fs::recursive_directory_iterator(store_dir())) {
      if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') {
        struct stat status {};
        ::stat(entry.path().c_str(), &status);
        found[entry.path()] = status.st_ino;
      }
    }
    return found;
  }

  // Labels the request's images and returns the result file's text.
  std::string label() {
    const std::optional<std::string> failure = run_in_process();
    EXPECT_FALSE(failure) << *failure;
    return read_file_bytes(output_file());
  }
};

TEST_F(KeptBottleneckLabelling, ASecondJobLabelsFromKeptBottlenecksExactlyAsFromTheImages) {
  add_images({{1, 255}, {2, 0}, {3, 131}, {4, 131}, {1, 255}});
  request_["bottleneck_store"] = false;
  const std::string without = label();
  EXPECT_FALSE(fs::exists(store_dir()));

  request_.erase("bottleneck_store");
  EXPECT_EQ(label(), without);
  const std::map<std::string, ino_t> kept = entries();
  EXPECT_EQ(kept.size(), 3u) << "one entry per image content: 3 and 4 are the same bytes";
  // Every entry marked as long unused, so that a use shows.
  for (const auto& [path, inode] : kept) {
    const struct timeval epoch[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimes(path.c_str(), epoch), 0);
  }

  EXPECT_EQ(label(), without);
  // The same files (not written again), each used.
  EXPECT_EQ(entries(), kept);
  for (const auto& [path, inode] : kept) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_GT(status.st_mtime, 1000) << path << " was not used";
  }
  EXPECT_EQ(log_, "");
}

TEST_F(KeptBottleneckLabelling, AModelWithoutAUsableBottleneckIsLabelledWithoutTheStore) {
  add_images({{1, 255}, {2, 7}});
  request_["bottleneck_store"] = false;
  const std::string without = label();
  request_.erase("bottleneck_store");
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> models = {
      {"no member", [](Json& d) { d.erase("bottleneck_tensor_name"); }},
      {"not a text", [](Json& d) { d["bottleneck_tensor_name"] = 3; }},
      {"no such tensor", [](Json& d) { d["bottleneck_tensor_name"] = "nothing:0"; }},
      {"no such output", [](Json& d) { d["bottleneck_tensor_name"] = "mean_colour:4"; }},
      {"not float", [](Json& d) { d["bottleneck_tensor_name"] = "pixel_axes:0"; }},
  };
  for (const auto& [name, change] : models) {
    SCOPED_TRACE(name);
    change_description(change);
    EXPECT_EQ(label(), without);
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(log_, "");
  }
}

TEST_F(KeptBottleneckLabelling, ABadSettingOrAStoreThatCannotBeUsedCostsAWarningAndNothingElse) {
  add_images({{1, 255}, {2, 7}});
  request_["bottleneck_store"] = false;
  const std::string without = label();
  for (const Json& setting : {Json(-3), Json(0), Json(1.5), Json("big"), Json::array()}) {
    SCOPED_TRACE(setting.dump());
    request_["bottleneck_store"] = setting;
    EXPECT_EQ(label(), without);
    EXPECT_THAT(log_, HasSubstr("WARNING:mlworker:The request's 'bottleneck_store'"));
    EXPECT_FALSE(fs::exists(store_dir()));
  }

  request_["bottleneck_store"] = 1;  // MiB
  write_file_atomically(store_dir(), "not a directory");
  EXPECT_EQ(label(), without);
  EXPECT_THAT(log_, HasSubstr("WARNING:mlworker:"));
  EXPECT_EQ(read_file_bytes(store_dir()), "not a directory");
}

}  // namespace
}  // namespace mlworker
