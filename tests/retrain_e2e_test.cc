// The retrain job as the host runs it: request and settings, base-network provisioning,
// image download, the refusals, cancellation and clean-up, and whole training runs whose
// model the labelling job then runs. Outcomes without the launcher's 60-second pause
// (success, refusals and cancellations) run the built binary; ordinary failures run the
// job entry in-process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/input_limits.h"
#include "common/json_object_builder.h"
#include "common/json_text.h"
#include "common/temporary_files.h"
#include "host/directory_lock.h"
#include "launcher/launcher.h"
#include "retrain/retrain_job.h"
#include "support/archives.h"
#include "support/captured_console.h"
#include "support/host_stub.h"
#include "support/lock_holder.h"
#include "support/run_process.h"
#include "support/store_entries.h"
#include "support/temp_dir.h"
#include "tf/stand_ins/event_records.h"
#include "tf/stand_ins/hostile_graphs.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::HostStub;
using ::testing::Not;
using testing::ProcessResult;

constexpr char kInceptionArchive[] = "/models/image/imagenet/inception-2015-12-05.tgz";
constexpr char kInceptionCache[] = "models/system/inception_v3/classify_image_graph_def.pb";
constexpr char kAlreadyPresent[] = "Not extracting or downloading files, model already present in disk\n";
constexpr int kRefusedStatus = 255;  // -1, as the platform reports it

const std::string& inception_graph() {
  static const std::string bytes = tf::make_stand_in_base_network({tf::BaseNetworkFamily::inception_v3});
  return bytes;
}

// The `value` text of a report: progress as it must be written (0.0, 21.0, 100).
std::string value(const std::string& progress, const std::string& message, bool completed = false, bool error = false) {
  return "{\"progress\": " + progress + ", \"message\": " + to_json_text(Json(message)) +
         ", \"completed\": " + (completed ? "true" : "false") + ", \"error\": " + (error ? "true" : "false") + "}";
}

// How an in-process run of the job entry ended.
struct InProcessRun {
  std::optional<int> status;           // returned normally
  std::optional<std::string> failure;  // an ordinary failure's text
  bool canceled = false;
  std::string out;
  std::string err;
};

// One host, one model-download server and one directory tree per test:
//   <root>/work   the request's work_dir      <root>/data    its user_data_dir
//   <root>/bin    its bin_dir                 <root>/outside what no run may touch
class RetrainJob : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "outside");
    for (int id = 1; id <= 12; ++id) host_.add_image(std::to_string(id), tiny_jpeg(id));
  }

  static std::string tiny_jpeg(int seed) {
    tf::Image image{8, 8, 3, {}};
    for (int i = 0; i < 8 * 8 * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>((i * 7 + seed * 40) % 256));
    return tf::encode_jpeg(image);
  }

  std::string work_root() const { return root_ / "work"; }
  std::string user_model(const std::string& name) const { return root_ / ("data/models/user/" + name); }
  std::string cached_inception() const { return root_ / ("data/" + std::string(kInceptionCache)); }

  // What both jobs' requests hold first: job control on this host, the directories and
  // the model "my_model".
  Json job_members() const {
    Json r = Json::object();
    r["job_control"] = host_.job_control();
    r["baseUrl"] = host_.base_url();
    r["work_dir"] = work_root();
    r["user_data_dir"] = root_ / "data";
    r["model_dir"] = "my_model";
    return r;
  }

  // A request with job control on this host, one label of the twelve images, and the
  // model-download server pointing at this test's server.
  Json request() const {
    Json r = job_members();
    r["bin_dir"] = root_ / "bin";
    r["model_name"] = "My model";
    r["sets"] = Json::parse(R"({"cats": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]})");
    r["flags"] = Json::object();
    r["flags"]["model_server_url"] = server_.base_url();
    return r;
  }

  // A labelling request on the same host for the user model `model_dir`, writing its
  // result to <root>/labels.json.
  Json labelling_request(const std::string& model_dir, Json images) const {
    Json r = job_members();
    r["model_dir"] = model_dir;
    r["images"] = std::move(images);
    r["output_file"] = root_ / "labels.json";
    return r;
  }

  static Json two_labels() { return Json::parse(R"({"cats": [1, 2, 3, 4, 5, 6], "dogs": [7, 8, 9, 10, 11, 12]})"); }

  void serve_inception() {
    server_.serve(kInceptionArchive, testing::make_tgz(std::vector<std::pair<std::string, std::string>>{
                                         {"classify_image_graph_def.pb", inception_graph()}}));
  }
  void cache_inception() {
    fs::create_directories(fs::path(cached_inception()).parent_path());
    write_file_atomically(cached_inception(), inception_graph());
  }

  std::string write_request(const Json& r) {
    const std::string path = root_ / ("request" + std::to_string(++requests_written_) + ".json");
    write_file_atomically(path, to_json_text(r));
    return path;
  }

  ProcessResult run_binary(const Json& r) {
    return testing::run_process({MLWORKER_BINARY, "retrain", write_request(r)});
  }

  InProcessRun run_in_process(const Json& r, const TransferLimits& limits = TransferLimits()) {
    const std::string path = write_request(r);
    InProcessRun run;
    testing::CapturedConsole console;
    try {
      run.status = retrain::run_job({"mlworker", path}, console, limits);
    } catch (const std::exception& e) {
      run.failure = e.what();
    } catch (const JobCanceledException&) {
      run.canceled = true;
    }
    run.out = console.out();
    run.err = console.log();
    return run;
  }

  // The `value` texts of the reports received since report number `from`.
  std::vector<std::string> values(size_t from = 0) const {
    std::vector<std::string> texts;
    const auto reports = host_.reports();
    for (size_t i = from; i < reports.size(); ++i) texts.push_back(reports[i].field("value").value_or("<none>"));
    return texts;
  }

  // Every run directory gone; the root itself may or may not have been created.
  static void expect_no_work_left(const std::string& work_root) {
    EXPECT_TRUE(!fs::exists(work_root) || fs::is_empty(work_root)) << "left behind in " << work_root;
  }
  void expect_no_work_left() const { expect_no_work_left(work_root()); }

  // The image directory a run named in its refusal line.
  static std::string refused_image_dir(const std::string& err, const std::string& line_start) {
    std::smatch match;
    const std::regex line(line_start + "(\\S+)");
    return std::regex_search(err, match, line) ? match[1].str() : "";
  }

  std::size_t store_entries() const { return testing::count_store_entries(root_ / "data"); }

  testing::TempDir root_{"retrain_e2e"};
  HostStub host_;
  HostStub server_;
  int requests_written_ = 0;
};

TEST_F(RetrainJob, OneLabelIsRefusedAfterItsImagesAndTheBaseNetworkIsCachedForTheNextRun) {
  serve_inception();
  Json r = request();
  r["flags"]["image_dir"] = root_ / "hijacked";  // derived settings cannot be moved

  const ProcessResult first = run_binary(r);
  EXPECT_EQ(first.exit_status, kRefusedStatus) << first.err;
  EXPECT_LT(first.seconds, 30) << "a refusal must not pause";
  EXPECT_THAT(first.out, HasSubstr("\r>> Downloading Inception v3 100.0%\nExtracting file from  " + work_root() + "/"));
  EXPECT_THAT(first.out, HasSubstr(host_.base_url() + "/v1/files/image?auth_token=&imagesize=SMALL&id=12\n"));
  EXPECT_THAT(first.out, HasSubstr("Model path:  " + cached_inception() + "\n"));
  // The log names each line's level; the job logs from info up.
  EXPECT_THAT(first.err,
              HasSubstr("WARNING:mlworker:WARNING: cats has less than 20 images, which may cause issues.\n"));
  EXPECT_THAT(first.err, HasSubstr("INFO:mlworker:Successfully downloaded Inception v3 "));
  const std::string only_one = "ERROR:mlworker:Only one valid folder of images found at ";
  const std::string first_images = refused_image_dir(first.err, only_one);
  EXPECT_TRUE(std::regex_match(first_images, std::regex(work_root() + "/[0-9a-f]{32}/images"))) << first.err;
  EXPECT_THAT(first.err, HasSubstr(only_one + first_images + " - multiple classes are needed for classification."));

  EXPECT_EQ(host_.image_requests().size(), 12u);
  EXPECT_EQ(server_.file_requests(), std::vector<std::string>{kInceptionArchive});
  EXPECT_THAT(values(),
              ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                value("0.0", "Downloading model..."), value("21.0", "10 of 12 images retrieved"),
                                value("100", "10 of 12 images retrieved", true)}));
  for (const auto& report : host_.reports()) EXPECT_EQ(report.field("auth_token"), "stub-token");
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());
  expect_no_work_left();
  EXPECT_TRUE(fs::is_directory(user_model("my_model")));
  EXPECT_TRUE(fs::is_empty(user_model("my_model")));
  EXPECT_FALSE(fs::exists(root_ / "hijacked"));

  // Second run, into a model directory that already holds a model: the cache answers,
  // and the refusal leaves that model alone. (Its description must be one the labelling
  // job reads, or the run would fail at its start.)
  fs::create_directories(user_model("kept"));
  const auto old_content = [](const std::string& file) {
    return file == "model.json" ? R"({"old": "model.json"})" : "old " + file;
  };
  for (const char* file : {"model_graph.pb", "labels.txt", "model.json"}) {
    write_file_atomically(user_model("kept") + "/" + file, old_content(file));
  }
  const size_t reports_before = host_.reports().size();
  r["model_dir"] = "kept";
  const ProcessResult second = run_binary(r);
  EXPECT_EQ(second.exit_status, kRefusedStatus) << second.err;
  EXPECT_THAT(second.out, HasSubstr(kAlreadyPresent));
  EXPECT_THAT(second.out, Not(HasSubstr(">> Downloading")));
  EXPECT_EQ(server_.request_log().size(), 1u) << "no request to the model server";
  EXPECT_EQ(host_.image_requests().size(), 24u);
  EXPECT_THAT(values(reports_before), ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                                        value("21.0", "10 of 12 images retrieved"),
                                                        value("100", "10 of 12 images retrieved", true)}));
  const std::string second_images = refused_image_dir(second.err, only_one);
  EXPECT_NE(second_images, first_images) << "every run works in a directory of its own";
  for (const char* file : {"model_graph.pb", "labels.txt", "model.json"}) {
    EXPECT_EQ(read_file_bytes(user_model("kept") + "/" + file), old_content(file));
  }
  expect_no_work_left();
}

TEST_F(RetrainJob, NoLabelsAtAllIsRefused) {
  cache_inception();
  Json r = request();
  r["sets"] = Json::object();
  const ProcessResult result = run_binary(r);
  EXPECT_EQ(result.exit_status, kRefusedStatus) << result.err;
  const std::string images = refused_image_dir(result.err, "ERROR:mlworker:No valid folders of images found at ");
  EXPECT_TRUE(std::regex_match(images, std::regex(work_root() + "/[0-9a-f]{32}/images"))) << result.err;
  EXPECT_THAT(values(), ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                          value("100", "Initializing model", true)}));
  EXPECT_TRUE(host_.image_requests().empty());
  EXPECT_TRUE(server_.request_log().empty());
  expect_no_work_left();
}

// The server setting is not read before the name is understood, so a bad one cannot
// turn the refusal into an error report.
TEST_F(RetrainJob, MalformedMobilenetNameIsRefusedBeforeAnyDownload) {
  serve_inception();
  for (const Json& server_url : {Json(server_.base_url()), Json(nullptr), Json("ftp://example.com")}) {
    SCOPED_TRACE(to_json_text(server_url));
    Json r = request();
    r["flags"]["architecture"] = "Mobilenet_0.5_224";
    r["flags"]["model_server_url"] = server_url;
    const size_t reports_before = host_.reports().size();
    const ProcessResult result = run_binary(r);
    EXPECT_EQ(result.exit_status, kRefusedStatus) << result.err;
    EXPECT_LT(result.seconds, 30);
    EXPECT_EQ(result.err,
              "ERROR:mlworker:\"The Mobilenet version should be '1.0', '0.75', '0.50', or '0.25',\n"
              "  but found '0.5' for architecture 'mobilenet_0.5_224'\n"
              "ERROR:mlworker:Did not recognize architecture flag\n");
    EXPECT_THAT(values(reports_before),
                ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                  value("100", "Initializing model", true)}));
    EXPECT_TRUE(server_.request_log().empty());
    EXPECT_TRUE(host_.image_requests().empty());
    EXPECT_FALSE(fs::exists(root_ / "data/models/system"));
    expect_no_work_left();
  }
}

TEST_F(RetrainJob, WithoutJobControlNothingIsSentButImagesAndTheNetworkAreFetched) {
  serve_inception();
  Json r = request();
  r.erase("job_control");
  const ProcessResult result = run_binary(r);
  EXPECT_EQ(result.exit_status, kRefusedStatus) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Extracting file from  "));
  EXPECT_EQ(server_.file_requests(), std::vector<std::string>{kInceptionArchive});
  EXPECT_EQ(host_.image_requests().size(), 12u);
  EXPECT_EQ(host_.request_log().size(), 12u) << "image requests only";
  EXPECT_EQ(host_.read_count(), 0);
  EXPECT_TRUE(host_.reports().empty());
  expect_no_work_left();
}

// The job checks for cancellation twice before its work, before a base-network
// download, and every tenth image: each read below is the n-th check.
TEST_F(RetrainJob, CancellationAtEachCheckEndsWithOnlyTheCompletionReport) {
  struct Case {
    std::string what;
    int cancel_at_read;
    std::vector<std::string> messages;  // the updates before the completion report
    size_t images_fetched;
    bool network_fetched;
  };
  for (const Case& c : std::vector<Case>{
           {"first check", 1, {"Starting..."}, 0, false},
           {"second check", 2, {"Starting..."}, 0, false},
           {"before the download", 3, {"Starting...", "Initializing model"}, 0, false},
           {"tenth image", 4, {"Starting...", "Initializing model", "Downloading model..."}, 10, true},
       }) {
    SCOPED_TRACE(c.what);
    HostStub host;
    HostStub server;
    testing::TempDir dir{"retrain_cancel"};
    server.serve(kInceptionArchive, testing::make_tgz(std::vector<std::pair<std::string, std::string>>{
                                        {"classify_image_graph_def.pb", inception_graph()}}));
    for (int id = 1; id <= 12; ++id) host.add_image(std::to_string(id), tiny_jpeg(id));
    host.cancel_from_read(c.cancel_at_read);
    Json r = request();
    r["job_control"] = host.job_control();
    r["baseUrl"] = host.base_url();
    r["work_dir"] = dir / "work";
    r["user_data_dir"] = dir / "data";
    r["flags"]["model_server_url"] = server.base_url();

    const ProcessResult result = run_binary(r);
    EXPECT_EQ(result.exit_status, kCanceledStatus) << result.err;
    EXPECT_LT(result.seconds, 30) << "a cancelled job must not pause";
    EXPECT_EQ(host.read_count(), c.cancel_at_read);
    std::vector<std::string> expected;
    for (const auto& message : c.messages) expected.push_back(value("0.0", message));
    expected.push_back(value("100", c.messages.back(), true));
    std::vector<std::string> got;
    for (const auto& report : host.reports()) got.push_back(report.field("value").value_or(""));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(host.image_requests().size(), c.images_fetched);
    EXPECT_EQ(server.file_requests().size(), c.network_fetched ? 1u : 0u);
    expect_no_work_left(dir / "work");
    EXPECT_TRUE(fs::is_directory(dir / "data/models/user/my_model"));
  }
}

TEST_F(RetrainJob, UnknownArchitectureEndsWithAnErrorReport) {
  Json r = request();
  r["flags"]["architecture"] = "ResNet_50";
  const InProcessRun run = run_in_process(r);
  ASSERT_TRUE(run.failure.has_value());
  const std::string message = "('Unknown architecture', 'resnet_50')";
  EXPECT_EQ(*run.failure, message);
  EXPECT_THAT(run.err, HasSubstr("Couldn't understand architecture name 'resnet_50'"));
  EXPECT_THAT(values(), ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                          value("100.0", message, true, true), value("100", message, true, true)}));
  EXPECT_TRUE(server_.request_log().empty());
  expect_no_work_left();
}

// What the export would write and the labelling job refuse fails at the start, not after
// the whole training: no image is fetched and no network downloaded.
TEST_F(RetrainJob, AModelTheLabellingJobWouldRefuseFailsBeforeAnythingIsFetched) {
  serve_inception();
  const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
      {[](Json& r) {
         r["model_name"] = Json::array({"My", "model"});
       },
       "The request's 'model_name' must be a string, not array"},
      {[](Json& r) { r["model_name"] = std::string(1 << 20, 'x'); }, "The model description model.json would be "},
  };
  for (const auto& [arrange, message] : cases) {
    SCOPED_TRACE(message);
    Json r = request();
    r["sets"] = two_labels();
    arrange(r);
    const size_t reports_before = host_.reports().size();
    const InProcessRun run = run_in_process(r);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_THAT(*run.failure, HasSubstr(message));
    const auto reports = values(reports_before);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[1], value("0.0", "Initializing model"));
    EXPECT_EQ(reports[3], value("100", *run.failure, true, true));
    EXPECT_TRUE(host_.image_requests().empty());
    EXPECT_TRUE(server_.request_log().empty());
    EXPECT_TRUE(fs::is_empty(user_model("my_model"))) << "a new model directory stays empty";
  }
}

// A graph file that is a link serves the labelling job, but the export refuses to replace
// it: the run says so at its start, in the export's words.
TEST_F(RetrainJob, AModelFileTheExportWouldRefuseFailsBeforeAnythingIsFetched) {
  serve_inception();
  const std::string graph = user_model("my_model") + "/model_graph.pb";
  fs::create_directories(user_model("my_model"));
  write_file_atomically(root_ / "outside/graph.pb", "a graph of the host's");
  fs::create_symlink(root_ / "outside/graph.pb", graph);
  Json r = request();
  r["sets"] = two_labels();
  const InProcessRun run = run_in_process(r);
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_EQ(*run.failure, "Cannot replace " + graph + ": it is not a regular file");
  const auto reports = values();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1], value("0.0", "Initializing model"));
  EXPECT_TRUE(host_.image_requests().empty());
  EXPECT_TRUE(server_.request_log().empty());
  EXPECT_TRUE(fs::is_symlink(graph));
  EXPECT_EQ(read_file_bytes(root_ / "outside/graph.pb"), "a graph of the host's");
}

TEST_F(RetrainJob, MoreLabelsThanARunTrainsEndTheJobBeforeAnyDownload) {
  serve_inception();
  Json r = request();
  JsonObjectBuilder sets;
  for (std::uint64_t label = 0; label <= kMaxLabels; ++label) sets["label" + std::to_string(label)] = Json::array();
  sets["label0"] = Json::array({1, 2});
  r["sets"] = sets.take();
  const InProcessRun run = run_in_process(r);
  ASSERT_TRUE(run.failure.has_value());
  const std::string message = "The request's sets name " + std::to_string(kMaxLabels + 1) + " labels, more than the " +
                              std::to_string(kMaxLabels) + " a retrain run trains";
  EXPECT_EQ(*run.failure, message);
  EXPECT_THAT(values(), ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                          value("100.0", message, true, true), value("100", message, true, true)}));
  EXPECT_TRUE(server_.request_log().empty());
  EXPECT_TRUE(host_.image_requests().empty());
  expect_no_work_left();
}

// A distortion amount that is not a number asks for distortions, and fails where it is
// first read as a number, building the distortion graph, once the images are fetched.
TEST_F(RetrainJob, ADistortionAmountThatIsNotANumberFailsWhenTheGraphIsBuilt) {
  cache_inception();
  for (const char* setting : {"random_crop", "random_scale", "random_brightness"}) {
    SCOPED_TRACE(setting);
    Json r = request();
    r["sets"] = two_labels();
    r["flags"][setting] = "5";
    const size_t reports_before = host_.reports().size();
    const InProcessRun run = run_in_process(r);
    ASSERT_TRUE(run.failure.has_value()) << "status " << run.status.value_or(-99);
    EXPECT_EQ(*run.failure, "The training setting '" + std::string(setting) + "' must be a number, not \"5\"");
    const auto got = values(reports_before);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2], value("50.0", *run.failure, true, true));
    EXPECT_THAT(run.err, Not(HasSubstr("Creating bottleneck")));
    EXPECT_TRUE(fs::is_empty(user_model("my_model")));
    expect_no_work_left();
  }
}

// Of two faults, the one the job reads first is reported: `baseUrl`, then `sets`, then
// the percentages of the split, once the base network is loaded.
TEST_F(RetrainJob, OfTwoFaultsTheFirstReadIsReported) {
  cache_inception();
  struct Case {
    std::function<void(Json&)> change;
    std::string failure;
  };
  const auto lack = [](const char* member) { return [=](Json& r) { r.erase(member); }; };
  const auto text = [](const char* setting) { return [=](Json& r) { r["flags"][setting] = "10"; }; };
  const auto both = [](std::function<void(Json&)> a, std::function<void(Json&)> b) {
    return [=](Json& r) {
      a(r);
      b(r);
    };
  };
  const std::string lacks = "The request lacks the member ";
  for (const Case& c : std::vector<Case>{
           {both(lack("baseUrl"), text("testing_percentage")), lacks + "'baseUrl'"},
           {both(lack("baseUrl"), text("validation_percentage")), lacks + "'baseUrl'"},
           {both(lack("sets"), text("testing_percentage")), lacks + "'sets'"},
           {both(lack("baseUrl"), lack("sets")), lacks + "'baseUrl'"},
           {text("testing_percentage"), "The training setting 'testing_percentage' must be a number, not \"10\""},
       }) {
    Json r = request();
    r["sets"] = two_labels();
    c.change(r);
    SCOPED_TRACE(to_json_text(r));
    const size_t reports_before = host_.reports().size();
    const InProcessRun run = run_in_process(r);
    ASSERT_TRUE(run.failure.has_value()) << "status " << run.status.value_or(-99);
    EXPECT_EQ(*run.failure, c.failure);
    EXPECT_THAT(values(reports_before),
                ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                  value("25.0", *run.failure, true, true), value("100", *run.failure, true, true)}));
    EXPECT_TRUE(host_.image_requests().empty());
  }
}

// A count that is not a JSON integer fails where it is first used: the step count when
// the training loop would start, a batch size when its first batch is drawn. Either way
// that is after the images were fetched (and, without distortions, cached), at the top
// of the training window.
TEST_F(RetrainJob, ACountThatIsNotAnIntegerFailsAt99WhenTrainingWouldStart) {
  cache_inception();
  struct Case {
    Json flags;
    std::string setting;
    std::string last_report;  // before the error report
  };
  const std::string cached = "10 of 12 training files created";
  for (const Case& c : std::vector<Case>{
           {Json{{"how_many_training_steps", 500.0}}, "how_many_training_steps", cached},
           {Json{{"how_many_training_steps", "30"}}, "how_many_training_steps", cached},
           {Json{{"how_many_training_steps", 500.0}, {"flip_left_right", true}}, "how_many_training_steps",
            "10 of 12 images retrieved"},
           {Json{{"train_batch_size", 100.0}}, "train_batch_size", cached},
       }) {
    SCOPED_TRACE(to_json_text(c.flags));
    Json r = request();
    r["sets"] = two_labels();
    r["flags"].update(c.flags);
    const size_t reports_before = host_.reports().size();
    const InProcessRun run = run_in_process(r);
    ASSERT_TRUE(run.failure.has_value()) << "status " << run.status.value_or(-99);
    EXPECT_THAT(*run.failure, HasSubstr("The training setting '" + c.setting + "'"));
    const auto got = values(reports_before);
    ASSERT_GE(got.size(), 3u);
    EXPECT_THAT(got[got.size() - 3], HasSubstr(c.last_report));
    EXPECT_EQ(got[got.size() - 2], value("99.0", *run.failure, true, true));
    EXPECT_EQ(got.back(), value("100", *run.failure, true, true));
    EXPECT_TRUE(fs::is_empty(user_model("my_model")));
    expect_no_work_left();
  }
}

// A drawn training image that does not decode ends the job with the library's own text,
// not wrapped as a cached bottleneck's failure is.
TEST_F(RetrainJob, AnImageThatDoesNotDecodeInADistortedBatchEndsTheJobWithTheLibrarysText) {
  cache_inception();
  for (int id = 7; id <= 12; ++id) host_.add_image(std::to_string(id), "not a JPEG at all " + std::to_string(id));
  Json r = request();
  r["sets"] = two_labels();
  r["flags"].update(Json{
      {"flip_left_right", true}, {"validation_percentage", 0}, {"testing_percentage", 0}, {"train_batch_size", 20}});
  const InProcessRun run = run_in_process(r);
  ASSERT_TRUE(run.failure.has_value()) << "status " << run.status.value_or(-99);
  EXPECT_THAT(*run.failure, HasSubstr("JPEG"));
  EXPECT_THAT(*run.failure, Not(HasSubstr("Error during processing file")));
  EXPECT_THAT(*run.failure, Not(HasSubstr("Cannot")));
  EXPECT_THAT(run.err, Not(HasSubstr("Creating bottleneck")));
  EXPECT_TRUE(fs::is_empty(user_model("my_model")));
  expect_no_work_left();
}

// With distortions there is no caching pass, so the first evaluation is one read sooner.
TEST_F(RetrainJob, CancellationAtAnEvaluationWritesNoModel) {
  cache_inception();
  struct Case {
    std::string what;
    Json flags;
    int cancelling_read;
    std::string last_report;
  };
  for (const Case& c : std::vector<Case>{
           {"cached", Json::object(), 5, "10 of 12 training files created"},
           {"distorted", Json{{"random_brightness", 10}, {"train_batch_size", 8}}, 4, "10 of 12 images retrieved"},
       }) {
    SCOPED_TRACE(c.what);
    Json r = request();
    r["sets"] = two_labels();
    // Every entry of the categories.
    r["flags"].update(Json{{"validation_percentage", 50},
                           {"testing_percentage", 0},
                           {"train_batch_size", -1},
                           {"validation_batch_size", -1},
                           {"how_many_training_steps", 5}});
    r["flags"].update(c.flags);
    // The split goes by each image's path, which holds the run's own random directory: six
    // images a label at 50 % leave a label without training or validation images in about
    // one run of 16. Such a run fails (and pauses) before any cancellation; it is run again.
    int reads_before = 0;
    size_t reports_before = 0;
    ProcessResult result;
    for (int attempt = 0; attempt < 5; ++attempt) {
      reads_before = host_.read_count();
      host_.cancel_from_read(reads_before + c.cancelling_read);
      reports_before = host_.reports().size();
      result = run_binary(r);
      if (result.err.find("images to draw from") == std::string::npos) break;
    }
    EXPECT_EQ(result.exit_status, kCanceledStatus) << result.err;
    EXPECT_LT(result.seconds, 30) << "a cancelled job must not pause";
    EXPECT_EQ(host_.read_count() - reads_before, c.cancelling_read);
    EXPECT_THAT(result.err, HasSubstr(": Step 0: Validation accuracy = "));
    EXPECT_THAT(result.err, Not(HasSubstr(": Step 1: ")));
    const auto got = values(reports_before);
    ASSERT_GE(got.size(), 2u);
    EXPECT_THAT(got[got.size() - 2], HasSubstr(c.last_report));
    EXPECT_THAT(got.back(), HasSubstr(R"("completed": true, "error": false)"));
    EXPECT_TRUE(fs::is_empty(user_model("my_model")));
    expect_no_work_left();
  }
}

// A run whose base network is cached never reads the server setting.
TEST_F(RetrainJob, ACachedNetworkNeedsNoModelServer) {
  cache_inception();
  for (const Json& server_url : {Json(nullptr), Json("not a url"), Json("http://example.com")}) {
    SCOPED_TRACE(to_json_text(server_url));
    Json r = request();
    r["sets"] = two_labels();
    r["flags"]["model_server_url"] = server_url;
    r["flags"]["how_many_training_steps"] = 0;
    const InProcessRun run = run_in_process(r);
    // With so few images the final test may find no test image: any way the run ends is
    // fine, as long as it was not the server setting.
    EXPECT_THAT(run.failure.value_or(""), Not(HasSubstr("model_server_url")));
    EXPECT_THAT(run.out, HasSubstr(kAlreadyPresent));
  }
  EXPECT_TRUE(server_.request_log().empty());
}

// The directories of runs as they stand in `work_root`.
std::set<std::string> run_dirs_in(const std::string& work_root) {
  std::set<std::string> dirs;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(work_root, ignored)) dirs.insert(entry.path().string());
  return dirs;
}

// Polls `done` until it holds or two minutes have passed (a loaded machine loads
// TensorFlow slowly); whether it held.
bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs killed with kill -9 leave their work directories behind; the next run removes
// them, and leaves the directory of a run that still lives alone.
TEST_F(RetrainJob, TheNextRunRemovesWhatAKilledRunLeftAndNotALiveRunsDirectory) {
  cache_inception();
  host_.add_image("held", tiny_jpeg(13), testing::ServeOptions::held_until_destroyed());
  Json waiting = request();
  waiting["sets"] = Json::parse(R"({"cats": [1, 2, 3, "held"]})");
  const auto held_requests = [&] {
    const auto requests = host_.image_requests();
    return std::count_if(requests.begin(), requests.end(),
                         [](const std::string& target) { return target.find("&id=held") != std::string::npos; });
  };
  // Starts a run that waits for the held image, and returns its work directory once
  // the run is there.
  const auto start_waiting_run = [&](std::optional<testing::BackgroundProcess>& run, const std::string& log) {
    const std::set<std::string> before = run_dirs_in(work_root());
    const auto held_before = held_requests();
    run.emplace(std::vector<std::string>{MLWORKER_BINARY, "retrain", write_request(waiting)}, root_ / log);
    EXPECT_TRUE(wait_until([&] { return held_requests() > held_before; })) << read_file_bytes(root_ / log);
    std::vector<std::string> started;
    for (const std::string& dir : run_dirs_in(work_root())) {
      if (before.count(dir) == 0) started.push_back(dir);
    }
    EXPECT_EQ(started.size(), 1u);
    return started.empty() ? std::string() : started.front();
  };

  std::optional<testing::BackgroundProcess> killed_run;
  const std::string killed = start_waiting_run(killed_run, "killed.log");
  killed_run->kill();
  ASSERT_TRUE(fs::exists(killed + "/images/3.jpg")) << "the killed run left its images";
  std::optional<testing::BackgroundProcess> live_run;
  const std::string live = start_waiting_run(live_run, "live.log");
  ASSERT_TRUE(live_run->is_running());

  const ProcessResult next = run_binary(request());
  EXPECT_EQ(next.exit_status, kRefusedStatus) << next.err;
  EXPECT_EQ(run_dirs_in(work_root()), std::set<std::string>{live});
  EXPECT_TRUE(fs::exists(live + "/images/3.jpg"));
  EXPECT_TRUE(live_run->is_running());

  live_run->kill();
  const ProcessResult after_both = run_binary(request());
  EXPECT_EQ(after_both.exit_status, kRefusedStatus) << after_both.err;
  expect_no_work_left();
}

// The base-network cache is shared by concurrent runs: a download into it removes the
// temporaries of writers that are gone and keeps those of writers still writing.
TEST_F(RetrainJob, ADownloadRemovesTheCachesTemporariesOfDeadWritersOnly) {
  serve_inception();
  const fs::path cache_dir = fs::path(cached_inception()).parent_path();
  fs::create_directories(cache_dir);
  const TemporaryFile live(cached_inception(), {"write", cached_inception()});  // another process than the run
  testing::LockHolder killed(temporary_path_beside(cached_inception()));
  killed.kill();
  std::ofstream(temporary_path_beside(cached_inception())) << "half, its writer gone without a lock";

  const ProcessResult run = run_binary(request());
  EXPECT_EQ(run.exit_status, kRefusedStatus) << run.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cache_dir)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{live.path(), cached_inception()}));
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());
}

// A run that must download fails on a server it may not use, naming the setting, and
// fetches nothing from it: one that is not https, or one whose URL a NUL character
// would cut short.
TEST_F(RetrainJob, ADownloadFromARefusedServerEndsWithAnErrorReport) {
  for (const std::string& server_url :
       {std::string("http://example.com/mirror"), server_.base_url() + '\0' + ".example.com"}) {
    SCOPED_TRACE(to_json_text(Json(server_url)));
    const size_t reports_before = host_.reports().size();
    Json r = request();
    r["flags"]["model_server_url"] = server_url;
    const InProcessRun run = run_in_process(r);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_THAT(*run.failure, HasSubstr("'model_server_url'"));
    EXPECT_THAT(*run.failure, HasSubstr(to_json_text(Json(server_url))));
    EXPECT_THAT(values(reports_before),
                ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                  value("0.0", "Downloading model..."), value("100.0", *run.failure, true, true),
                                  value("100", *run.failure, true, true)}));
    EXPECT_THAT(run.out, Not(HasSubstr(">> Downloading")));
  }
  EXPECT_TRUE(server_.request_log().empty());
  EXPECT_TRUE(host_.image_requests().empty());
  EXPECT_FALSE(fs::exists(cached_inception()));
  expect_no_work_left();
}

// A host or model server that accepts a request and then goes silent - before its
// answer, or part of the way through a body - ends the run at the silence limit with an
// error report, and the run's directory goes.
TEST_F(RetrainJob, ATransferThatFallsSilentEndsTheRunWithAnErrorReport) {
  struct Case {
    std::string what;
    bool cached;
    std::function<void(HostStub& host, HostStub& server)> arrange;
    std::string text;
  };
  const std::string silent =
      "failed: Timeout was reached (Operation too slow. Less than 1 bytes/sec transferred the "
      "last 1 seconds)";
  for (const Case& c : std::vector<Case>{
           {"the cancellation read, after two answers", true, [](HostStub&host, HostStub&) { host.hold_reads_from(3); },
            "/jobs/read " + silent},
           {"an image, part of the way through", true,
            [](HostStub&host, HostStub&) { host.add_image("5", tiny_jpeg(5), testing::ServeOptions::stalled(100)); },
            "id=5 " + silent},
           {"the base-network archive, part of the way through", false,
            [](HostStub&, HostStub&server) {
              server.serve(kInceptionArchive,
                           testing::make_tgz(std::vector<std::pair<std::string, std::string>>{
                               {"classify_image_graph_def.pb", inception_graph()}}),
                           testing::ServeOptions::stalled(100));
            },
            std::string(kInceptionArchive) + " " + silent},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(cached_inception()).parent_path());
    if (c.cached) cache_inception();
    HostStub host;
    HostStub server;
    for (int id = 1; id <= 12; ++id) host.add_image(std::to_string(id), tiny_jpeg(id));
    c.arrange(host, server);
    Json r = request();
    r["job_control"] = host.job_control();
    r["baseUrl"] = host.base_url();
    r["flags"]["model_server_url"] = server.base_url();
    TransferLimits limits;
    limits.silence = std::chrono::seconds(1);

    const auto start = std::chrono::steady_clock::now();
    const InProcessRun run = run_in_process(r, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    ASSERT_TRUE(run.failure.has_value()) << "status " << run.status.value_or(-99);
    EXPECT_THAT(*run.failure, HasSubstr(c.text));
    // The error report (its progress that of the phase it ended), then the completion.
    const std::vector<testing::StatusReport> reports = host.reports();
    ASSERT_GE(reports.size(), 2u);
    for (const auto& report : {reports[reports.size() - 2], reports.back()}) {
      EXPECT_EQ(report.value.value("message", ""), *run.failure);
      EXPECT_EQ(report.value.value("error", false), true);
      EXPECT_EQ(report.value.value("completed", false), true);
    }
    EXPECT_EQ(reports.back().field("value"), value("100", *run.failure, true, true));
    EXPECT_TRUE(fs::is_empty(user_model("my_model")));
    EXPECT_EQ(fs::exists(cached_inception()), c.cached);
    expect_no_work_left();
  }
}

TEST_F(RetrainJob, ABadRequestFailsBeforeAnyReport) {
  struct Case {
    std::string what;
    std::function<void(Json&)> change;
    std::string in_text;
  };
  for (const Case& c : std::vector<Case>{
           {"flags null", [](Json& r) { r["flags"] = nullptr; }, "flags"},
           {"flags not an object", [](Json& r) { r["flags"] = Json::array(); }, "flags"},
           {"no bin_dir", [](Json& r) { r.erase("bin_dir"); }, "bin_dir"},
           {"no work_dir", [](Json& r) { r.erase("work_dir"); }, "work_dir"},
           {"no user_data_dir", [](Json& r) { r.erase("user_data_dir"); }, "user_data_dir"},
           {"no model_dir", [](Json& r) { r.erase("model_dir"); }, "model_dir"},
           {"model_dir climbing out", [](Json& r) { r["model_dir"] = "../../../outside/escape"; }, "model_dir"},
           {"model_dir with an empty segment", [](Json& r) { r["model_dir"] = "a//b"; }, "model_dir"},
           {"model_dir ending in a separator", [](Json& r) { r["model_dir"] = "a/"; }, "model_dir"},
           {"model_dir with a . segment", [](Json& r) { r["model_dir"] = "a/./b"; }, "model_dir"},
           {"model_dir inside another model's curves", [](Json& r) { r["model_dir"] = "a/training"; }, "model_dir"},
           {"model_dir nested, climbing out", [](Json& r) { r["model_dir"] = "a/../../../outside/escape"; },
            "model_dir"},
           {"model_dir ..", [](Json& r) { r["model_dir"] = ".."; }, "model_dir"},
           {"model_dir empty", [](Json& r) { r["model_dir"] = ""; }, "model_dir"},
           {"model_dir absolute", [this](Json& r) { r["model_dir"] = root_ / "outside/escape"; }, "model_dir"},
           {"job_control without write", [](Json& r) { r["job_control"].erase("write"); }, "write"},
           // A path cut short at a NUL character would name another directory.
           {"bin_dir with NUL", [](Json& r) { r["bin_dir"] = r["bin_dir"].get<std::string>() + '\0'; },
            "member 'bin_dir' holds a NUL character"},
           {"work_dir with NUL", [this](Json& r) { r["work_dir"] = root_ / "outside" + '\0' + "/../../work"; },
            "member 'work_dir' holds a NUL character"},
           {"user_data_dir with NUL",
            [this](Json& r) { r["user_data_dir"] = root_ / "outside" + '\0' + "/../../data"; },
            "member 'user_data_dir' holds a NUL character"},
           {"model_dir with NUL", [](Json& r) { r["model_dir"] = std::string("a") + '\0' + "/b"; },
            "member 'model_dir' holds a NUL character"},
       }) {
    SCOPED_TRACE(c.what);
    Json r = request();
    c.change(r);
    const InProcessRun run = run_in_process(r);
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_THAT(*run.failure, HasSubstr(c.in_text));
    EXPECT_TRUE(host_.request_log().empty());
    EXPECT_TRUE(server_.request_log().empty());
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_FALSE(fs::exists(root_ / "data/models/user/a"));
    EXPECT_FALSE(fs::exists(work_root()));
  }
}

// A host may keep a model directory per user: model_dir "team/colours" is created with
// its parents, holds the model and its lock, and the labelling job reads it from there.
TEST_F(RetrainJob, ANestedModelDirIsTrainedIntoAndLabelledFrom) {
  cache_inception();
  // Enough images that a third of each label lands in every category.
  Json sets = Json::object();
  for (int id = 1; id <= 80; ++id) {
    if (id > 12) host_.add_image(std::to_string(id), tiny_jpeg(id));
    sets[id <= 40 ? "cats" : "dogs"].push_back(id);
  }
  Json r = request();
  r["model_dir"] = "team/colours";
  r["sets"] = sets;
  r["flags"].update(Json{{"how_many_training_steps", 2},
                         {"train_batch_size", 8},
                         {"testing_percentage", 34},
                         {"validation_percentage", 33}});
  const ProcessResult trained = run_binary(r);
  const std::string model = user_model("team/colours");
  ASSERT_EQ(trained.exit_status, 0) << trained.err;
  ASSERT_TRUE(fs::exists(model + "/model.json")) << trained.err;
  EXPECT_EQ(read_file_bytes(model + "/labels.txt"), "cats\ndogs\n");
  EXPECT_EQ(Json::parse(read_file_bytes(model + "/model.json"))["model_dir_name"], "team/colours");

  const ProcessResult labelled = testing::run_process(
      {MLWORKER_BINARY, "label_image", write_request(labelling_request("team/colours", Json::array({1, 80})))});
  ASSERT_EQ(labelled.exit_status, 0) << labelled.err;
  const Json result = Json::parse(read_file_bytes(root_ / "labels.json"));
  EXPECT_EQ(result.size(), 2u);
  EXPECT_EQ(result["1"].size(), 2u) << result.dump();

  // Both jobs locked the model's own directory, not the one above it.
  EXPECT_TRUE(fs::is_regular_file(model + "/" + kDirectoryLockFile));
  std::vector<std::string> above;
  for (const auto& entry : fs::directory_iterator(user_model("team"))) above.push_back(entry.path().filename());
  EXPECT_EQ(above, std::vector<std::string>{"colours"});
}

TEST_F(RetrainJob, AMaliciousArchiveEndsWithAnErrorReportAndWritesNothingOutside) {
  // The download directory is <work_dir>/<run>/temp/<id>: three levels below work_dir.
  const std::string outside = root_ / "outside";
  for (const std::vector<testing::ArchiveMember>& members : std::vector<std::vector<testing::ArchiveMember>>{
           {testing::file_member("../../../evil", "x"),
            testing::file_member("classify_image_graph_def.pb", inception_graph())},
           {testing::symlink_member("up", outside), testing::file_member("up/evil", "x"),
            testing::file_member("classify_image_graph_def.pb", inception_graph())},
           {testing::file_member(outside + "/evil", "x"),
            testing::file_member("classify_image_graph_def.pb", inception_graph())},
       }) {
    SCOPED_TRACE(members[0].name);
    server_.serve(kInceptionArchive, testing::make_tgz(members));
    const size_t reports_before = host_.reports().size();
    const InProcessRun run = run_in_process(request());
    ASSERT_TRUE(run.failure.has_value());
    EXPECT_THAT(*run.failure, HasSubstr("model.tgz"));
    const auto got = values(reports_before);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3], value("100.0", *run.failure, true, true));
    EXPECT_EQ(got[4], value("100", *run.failure, true, true));
    EXPECT_FALSE(fs::exists(cached_inception()));
    EXPECT_TRUE(fs::is_empty(outside));
    expect_no_work_left();
  }
  EXPECT_TRUE(host_.image_requests().empty());
}

// A base network that would write a file as the run computes a bottleneck is refused
// before it reaches the cache, and the next run downloads again.
TEST_F(RetrainJob, ABaseNetworkThatWritesAFileEndsWithAnErrorReportAndIsNotCached) {
  const std::string escaped = root_ / "outside/escaped";
  server_.serve(kInceptionArchive,
                testing::make_tgz(std::vector<std::pair<std::string, std::string>>{
                    {"classify_image_graph_def.pb", tf::with_file_writer(inception_graph(), "pool_3/_reshape", escaped,
                                                                         "written by a base network")}}));
  const InProcessRun run = run_in_process(request());
  ASSERT_TRUE(run.failure.has_value());
  EXPECT_THAT(*run.failure,
              HasSubstr("holds node 'escape/write' of operation 'WriteFile', which reaches outside tensors"));
  EXPECT_THAT(values(),
              ElementsAreArray({value("0.0", "Starting..."), value("0.0", "Initializing model"),
                                value("0.0", "Downloading model..."), value("100.0", *run.failure, true, true),
                                value("100", *run.failure, true, true)}));
  EXPECT_TRUE(host_.image_requests().empty());
  EXPECT_FALSE(fs::exists(fs::path(cached_inception()).parent_path()));
  EXPECT_FALSE(fs::exists(escaped));
  expect_no_work_left();

  serve_inception();
  const ProcessResult next = run_binary(request());
  EXPECT_EQ(next.exit_status, kRefusedStatus) << next.err;
  EXPECT_EQ(server_.file_requests().size(), 2u);
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());
}

// ---------------------------------------------------------------------------------------
// Training runs

// A base network as the model-download server offers it.
struct StandInNetwork {
  std::string architecture;
  std::string archive;     // on the server
  std::string graph_file;  // at the archive's top level
  tf::BaseNetworkSpec spec;
  std::string input_numbers;      // how model.json writes input_mean and input_std
  std::vector<std::string> head;  // base-network nodes past the bottleneck
  std::string name;               // of the test instance
  Json flags = Json::object();    // beyond the training settings every run has
  bool quantized = false;         // the final layer trained fake-quantised
};

void PrintTo(const StandInNetwork& network, std::ostream* os) { *os << network.name; }

bool distorts(const StandInNetwork& network) { return !network.flags.empty(); }

std::vector<StandInNetwork> stand_in_networks() {
  const StandInNetwork inception{"inception_v3",
                                 kInceptionArchive,
                                 "classify_image_graph_def.pb",
                                 {tf::BaseNetworkFamily::inception_v3},
                                 R"("input_mean": 128, "input_std": 128, )",
                                 {},
                                 "Inception"};
  StandInNetwork distorted = inception;
  distorted.name = "InceptionWithAllDistortions";
  distorted.flags =
      Json{{"flip_left_right", true}, {"random_crop", 10}, {"random_scale", 10}, {"random_brightness", 10}};
  tf::BaseNetworkSpec mobilenet{tf::BaseNetworkFamily::mobilenet_v1, 1.0f, 128};
  tf::BaseNetworkSpec quantized_mobilenet{tf::BaseNetworkFamily::mobilenet_v1_quantized, 1.0f, 128};
  return {
      inception,
      distorted,
      {"mobilenet_1.0_128",
       "/models/mobilenet_v1_1.0_128_frozen.tgz",
       "frozen_graph.pb",
       mobilenet,
       R"("input_mean": 127.5, "input_std": 127.5, )",
       {"MobilenetV1/Predictions/Softmax"},
       "Mobilenet"},
      {"mobilenet_1.0_128_quantized",
       "/models/mobilenet_v1_1.0_128_quantized_frozen.tgz",
       "quantized_frozen_graph.pb",
       quantized_mobilenet,
       R"("input_mean": 127.5, "input_std": 127.5, )",
       {"MobilenetV1/Predictions/Softmax"},
       "QuantizedMobilenet",
       Json::object(),
       true},
  };
}

// Generated colour images: 30 of each class for training (identifiers 101...) and three
// fresh ones of each (201...), from another seed.
class TrainingRun : public RetrainJob, public ::testing::WithParamInterface<StandInNetwork> {
 protected:
  void SetUp() override {
    RetrainJob::SetUp();
    const StandInNetwork& network = GetParam();
    server_.serve(network.archive, testing::make_tgz(std::vector<std::pair<std::string, std::string>>{
                                       {network.graph_file, tf::make_stand_in_base_network(network.spec)}}));
    sets_ = generate_images("train", 60, 1, 100);
    fresh_ = generate_images("fresh", 6, 2, 200);
  }

  // Runs make_demo_images and serves its images as <offset + n>; returns the sets.
  Json generate_images(const std::string& name, int count, int seed, int offset) {
    const std::string dir = root_ / name;
    const ProcessResult made = testing::run_process({std::string(MLWORKER_TOOLS_DIR) + "/make_demo_images", "--out",
                                                     dir, "--count", std::to_string(count), "--size", "48", "--classes",
                                                     "red,blue", "--seed", std::to_string(seed)});
    EXPECT_EQ(made.exit_status, 0) << made.err;
    const Json made_sets = Json::parse(read_file_bytes(dir + "/sets.json"));
    Json sets = Json::object();
    for (const auto& [label, ids] : made_sets.items()) {
      sets[label] = Json::array();
      for (const Json& id : ids) {
        const int served = offset + id.get<int>();
        host_.add_image(std::to_string(served), read_file_bytes(dir + "/" + std::to_string(id.get<int>()) + ".jpg"));
        sets[label].push_back(served);
      }
    }
    return sets;
  }

  // One image of each class, served as <offset + 1> and <offset + 2>, and 30 copies of
  // each under identifiers from <offset + 100> on: every validation entry of a run is one
  // of the two images, whatever its split. Returns the sets of copies and, by label, the
  // identifier of its image.
  std::pair<Json, std::map<std::string, int>> copied_images(int offset) {
    const Json one_each = generate_images("copied", 2, 3, offset);
    Json sets = Json::object();
    std::map<std::string, int> image_of;
    int copy_id = offset + 100;
    for (const auto& [label, ids] : one_each.items()) {
      const int image = ids.at(0).get<int>();
      image_of[label] = image;
      const std::string bytes = read_file_bytes(root_ / ("copied/" + std::to_string(image - offset) + ".jpg"));
      sets[label] = Json::array();
      for (int copy = 0; copy < 30; ++copy, ++copy_id) {
        host_.add_image(std::to_string(copy_id), bytes);
        sets[label].push_back(copy_id);
      }
    }
    return {sets, image_of};
  }

  // A labelling request for the trained model, of every image in `sets` (label ->
  // identifiers), label after label.
  Json label_request(const Json& sets) const {
    Json images = Json::array();
    for (const auto& [label, ids] : sets.items()) {
      for (const Json& id : ids) images.push_back(id);
    }
    return labelling_request("my_model", std::move(images));
  }

  Json training_request() const {
    Json r = request();
    r["sets"] = sets_;
    r["flags"]["architecture"] = GetParam().architecture;
    r["flags"]["how_many_training_steps"] = 30;
    r["flags"]["learning_rate"] = 0.5;
    r["flags"]["testing_percentage"] = 25;
    r["flags"]["validation_percentage"] = 25;
    r["flags"]["train_batch_size"] = 16;
    r["flags"]["validation_batch_size"] = -1;
    r["flags"].update(GetParam().flags);
    return r;
  }

  Json sets_;
  Json fresh_;
};

TEST_P(TrainingRun, RetrainsThenLabelsFreshImagesOfItsClassesRight) {
  const StandInNetwork& network = GetParam();
  const ProcessResult trained = run_binary(training_request());
  ASSERT_EQ(trained.exit_status, 0) << trained.err;
  EXPECT_THAT(trained.err, HasSubstr(": Step 29: Validation accuracy = "));
  EXPECT_THAT(trained.err, HasSubstr("INFO:mlworker:Final test accuracy = "));
  const auto reports = values();
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2], value("99.0", "Writing model..."));
  EXPECT_EQ(reports.back(), value("100", "Writing model...", true));
  expect_no_work_left();
  // With distortions there is no caching pass: only validation and test images get a
  // bottleneck file, made as they are drawn.
  const bool cached_all = std::any_of(reports.begin(), reports.end(), [](const std::string& report) {
    return report.find("training files created") != std::string::npos;
  });
  EXPECT_EQ(cached_all, !distorts(network));

  const std::string model = user_model("my_model");
  EXPECT_EQ(read_file_bytes(model + "/labels.txt"), "red\nblue\n");
  const std::string description = read_file_bytes(model + "/model.json");
  EXPECT_THAT(description,
              HasSubstr(network.input_numbers + "\"quantize_layer\": " + (network.quantized ? "true" : "false") +
                        ", "
                        R"("final_tensor_name": "final_result", "architecture": ")" +
                        network.architecture + "\", \"accuracy\": "));
  const Json parsed = Json::parse(description);
  const double accuracy = parsed["accuracy"].get<double>();
  EXPECT_EQ(accuracy, static_cast<double>(static_cast<float>(accuracy))) << "a 32-bit value widened";
  EXPECT_GT(parsed["accuracy_N"].get<int>(), 0);

  // What the model tells of itself, label by label, in the log after the final test and
  // kept beside it.
  const Json metrics = Json::parse(read_file_bytes(model + "/metrics.json"));
  EXPECT_EQ(metrics["version"], 2);
  EXPECT_EQ(metrics["test_entries"], parsed["accuracy_N"]);
  EXPECT_EQ(metrics["accuracy"], parsed["accuracy"]);
  ASSERT_EQ(metrics["labels"].size(), 2u);
  std::int64_t test_entries = 0;
  for (const Json& label : metrics["labels"]) test_entries += label["test"]["entries"].get<std::int64_t>();
  EXPECT_EQ(test_entries, parsed["accuracy_N"].get<std::int64_t>()) << "each test image has one label";
  EXPECT_GT(metrics["validation_entries"].get<int>(), 0);
  const std::size_t final_line = trained.err.find("INFO:mlworker:Final test accuracy = ");
  for (const char* name : {"red", "blue"}) {
    const std::size_t i = std::string(name) == "red" ? 0 : 1;
    EXPECT_EQ(metrics["labels"][i]["label"], name);
    const std::string line = fmt::format("INFO:mlworker:Label {}: {} test entries, ", name,
                                         metrics["labels"][i]["test"]["entries"].get<int>());
    EXPECT_GT(trained.err.find(line), final_line) << line;
  }

  // The training curves kept with the model, one event file a writer, read as
  // TensorBoard reads them: every scalar of every step, the histograms at the first and
  // the last step only, every validation event, no graph.
  for (const auto& [run, steps] :
       std::vector<std::pair<std::string, std::vector<std::int64_t>>>{{"train", {}}, {"validation", {0, 10, 20, 29}}}) {
    SCOPED_TRACE(run);
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(model + "/training/" + run)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind("events.out.tfevents.", 0), 0u) << files[0];
    const std::vector<tf::EventRecord> events = tf::read_event_records(files[0].string());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].file_version, "brain.Event:2");
    std::vector<std::int64_t> seen;
    for (std::size_t i = 1; i < events.size(); ++i) {
      const tf::EventRecord& event = events[i];
      seen.push_back(event.step);
      EXPECT_FALSE(event.has_graph);
      EXPECT_EQ(event.scalar_tags, events[1].scalar_tags) << "step " << event.step;
      EXPECT_EQ(event.histogram_tags,
                event.step == 0 || event.step == 29 ? events[1].histogram_tags : std::vector<std::string>{})
          << "step " << event.step;
    }
    std::vector<std::int64_t> expected = steps;
    if (run == "train") {
      for (std::int64_t i = 0; i < 30; ++i) expected.push_back(i);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_THAT(events.at(1).scalar_tags, ::testing::IsSupersetOf({"cross_entropy_1", "accuracy_1"}));
    EXPECT_FALSE(events.at(1).histogram_tags.empty());
  }

  // The frozen graph keeps the base network up to the bottleneck and the new layer; a
  // quantised layer keeps its fake quantisations, with constant ranges and no updates.
  const std::string graph = read_file_bytes(model + "/model_graph.pb");
  std::vector<std::string> kept = {"BottleneckInputPlaceholder", "final_training_ops/weights/final_weights",
                                   "final_result"};
  std::vector<std::string> dropped = {"DecodeJPGInput",     "GroundTruthInput",     "cross_entropy",    "gradients",
                                      "correct_prediction", "ApplyGradientDescent", "HistogramSummary", "MergeSummary",
                                      "VariableV2",         "DistortJPGInput",      "DistortResult"};
  dropped.insert(dropped.end(), network.head.begin(), network.head.end());
  const std::vector<std::string> quantisations = {"weights", "biases", "Wx_plus_b"};
  for (const std::string& where : quantisations) {
    const std::string quantisation = "final_training_ops/" + where + "/MovingAvgQuantize/";
    (network.quantized ? kept : dropped).push_back(quantisation + "FakeQuantWithMinMaxVars");
    if (network.quantized) kept.push_back(quantisation + "min");
  }
  for (const char* update : {"AssignMinEma", "AssignMaxEma", "local_step", "AssignSub", "AssignAdd"}) {
    dropped.push_back(update);
  }
  for (const std::string& name : kept) EXPECT_THAT(graph, HasSubstr(name));
  for (const std::string& name : dropped) EXPECT_THAT(graph, Not(HasSubstr(name)));

  // Fresh images of each class, labelled with the new model.
  Json labelling = label_request(fresh_);
  labelling["top"] = 1;
  // A run that draws no distorted images keeps the bottleneck of every image it trained on.
  const std::size_t kept_by_retrain = store_entries();
  if (!distorts(network)) {
    EXPECT_EQ(kept_by_retrain, 60u);
  }
  const ProcessResult labelled = testing::run_process({MLWORKER_BINARY, "label_image", write_request(labelling)});
  ASSERT_EQ(labelled.exit_status, 0) << labelled.err;
  ASSERT_TRUE(fs::exists(root_ / "labels.json")) << labelled.err;
  const Json result = Json::parse(read_file_bytes(root_ / "labels.json"));
  for (const auto& [label, ids] : fresh_.items()) {
    for (const Json& id : ids) {
      const Json& ranking = result[std::to_string(id.get<int>())];
      ASSERT_EQ(ranking.size(), 1u) << id;
      EXPECT_EQ(ranking.begin().key(), label) << "image " << id << ": " << ranking.dump();
    }
  }
  EXPECT_EQ(store_entries(), kept_by_retrain + 6);

  // The training images labelled with the store and without it: the same result. The
  // labelling job divides by input_std where the retrain multiplies by its reciprocal;
  // only where that reciprocal is exact (Inception's 128) does it use the retrain's entries.
  labelling["images"] = label_request(sets_)["images"];
  labelling["top"] = 2;
  std::string with_store;
  for (const Json& store : {Json(true), Json(false)}) {
    labelling["bottleneck_store"] = store;
    const ProcessResult again = testing::run_process({MLWORKER_BINARY, "label_image", write_request(labelling)});
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    const std::string text = read_file_bytes(root_ / "labels.json");
    if (store.get<bool>()) {
      with_store = text;
    } else {
      EXPECT_EQ(text, with_store);
    }
  }
  if (network.input_numbers.find("128") == std::string::npos) {
    EXPECT_EQ(store_entries(), kept_by_retrain + 6 + 60);
  } else if (!distorts(network)) {
    EXPECT_EQ(store_entries(), kept_by_retrain + 6);
  }
}

// The most a labelling job's confidence differs from the thresholds' run's, with room to
// spare: the labelling job runs one image at a time where that run takes the validation
// entries in batches, and prepares images its own way (README, "What a model tells of
// itself"). On these networks at most 1.8e-7 was measured.
constexpr double kConfidenceMargin = 1e-6;

TEST_P(TrainingRun, ASuggestedThresholdPassedBackAsMinConfidenceKeepsThePositivesAndDropsTheNegatives) {
  const auto [sets, image_of] = copied_images(300);
  Json r = training_request();
  r["sets"] = sets;
  // A slow learner keeps the confidences clear of 0 and 1, where the two runs' few ulps
  // of difference show.
  r["flags"]["learning_rate"] = 0.001;
  const ProcessResult trained = run_binary(r);
  ASSERT_EQ(trained.exit_status, 0) << trained.err;
  const Json metrics = Json::parse(read_file_bytes(user_model("my_model") + "/metrics.json"));
  const Json images = Json{{"red", {image_of.at("red")}}, {"blue", {image_of.at("blue")}}};

  // Each image's confidences as the labelling job gives them: the gap each label's
  // threshold has to fall into.
  const ProcessResult unfiltered =
      testing::run_process({MLWORKER_BINARY, "label_image", write_request(label_request(images))});
  ASSERT_EQ(unfiltered.exit_status, 0) << unfiltered.err;
  const Json confidences = Json::parse(read_file_bytes(root_ / "labels.json"));

  for (const Json& label : metrics["labels"]) {
    const std::string name = label["label"].get<std::string>();
    SCOPED_TRACE(name);
    const std::string positive = std::to_string(image_of.at(name));
    const std::string negative = std::to_string(image_of.at(name == "red" ? "blue" : "red"));
    ASSERT_GT(confidences[positive][name].get<double>() - confidences[negative][name].get<double>(),
              2 * kConfidenceMargin)
        << "the run has not learnt to tell the two apart";
    const Json& threshold = label["suggested_threshold"]["threshold"];
    ASSERT_TRUE(threshold.is_number()) << label.dump();

    Json request = label_request(images);
    request["min_confidence"] = threshold;
    const ProcessResult labelled = testing::run_process({MLWORKER_BINARY, "label_image", write_request(request)});
    ASSERT_EQ(labelled.exit_status, 0) << labelled.err;
    const Json result = Json::parse(read_file_bytes(root_ / "labels.json"));
    EXPECT_TRUE(result[positive].contains(name)) << result.dump();
    EXPECT_FALSE(result[negative].contains(name)) << result.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(StandInNetworks, TrainingRun, ::testing::ValuesIn(stand_in_networks()),
                         [](const ::testing::TestParamInfo<StandInNetwork>& param) { return param.param.name; });

}  // namespace
}  // namespace mlworker
