#include "retrain/model_provisioning.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "common/failure.h"
#include "common/files.h"
#include "common/input_limits.h"
#include "host/http_client.h"
#include "host/job_control.h"
#include "retrain/flags.h"
#include "retrain/model_catalogue.h"
#include "retrain/run_paths.h"
#include "support/archives.h"
#include "support/captured_console.h"
#include "support/failure_text.h"
#include "support/host_stub.h"
#include "support/temp_dir.h"
#include "tf/stand_ins/hostile_graphs.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker::retrain {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::HostStub;
using ::testing::Not;
using testing::ServeOptions;
using ::testing::StartsWith;

constexpr char kInceptionArchive[] = "/models/image/imagenet/inception-2015-12-05.tgz";
constexpr char kAlreadyPresent[] = "Not extracting or downloading files, model already present in disk\n";

const std::string& inception_graph() {
  static const std::string bytes = tf::make_stand_in_base_network({tf::BaseNetworkFamily::inception_v3});
  return bytes;
}

// An archive holding `graph` where the Inception graph belongs.
std::string graph_archive(const std::string& graph) {
  return testing::make_tgz(std::vector<std::pair<std::string, std::string>>{{"classify_image_graph_def.pb", graph}});
}

const std::string& inception_archive() {
  static const std::string bytes = graph_archive(inception_graph());
  return bytes;
}

tf::TestClassifierSpec small_classifier() {
  tf::TestClassifierSpec classifier;
  classifier.outputs.resize(2);
  return classifier;
}

// One provisioning scene: a host (for job control) and a model-download server, the
// base-network cache under <root>/data/models and a run's temp dir under <root>/work.
class ModelProvisioning : public ::testing::Test {
 protected:
  void SetUp() override {
    console_.console().set_log_threshold(LogLevel::info);
    set_model_server_url(server_.base_url());
  }

  void set_model_server_url(const Json& url) { flags_.update(Json::object({{"model_server_url", url}})); }

  Architecture inception_info() { return *find_architecture("inception_v3", console_); }
  std::string model_root() const { return root_ / "data/models"; }
  std::string temp_dir() const { return root_ / "work/temp"; }
  RunPaths paths() const { return RunPaths{root_ / "work", root_ / "data/models/user/m", root_ / "data"}; }
  std::string cached_inception() const { return model_root() + "/system/inception_v3/classify_image_graph_def.pb"; }

  // Runs download_if_missing and returns the plain lines it wrote; the network it
  // imported from a download is kept in downloaded_.
  std::string provision(const Architecture& architecture) {
    console_.clear();
    try {
      downloaded_ = download_if_missing(architecture, flags_, paths(), job_control_, http_, console_);
    } catch (...) {
      last_stdout_ = console_.out();
      throw;
    }
    return last_stdout_ = console_.out();
  }

  // Loads the cached graph and returns it with the plain lines written meanwhile.
  std::pair<BaseNetwork, std::string> load_graph(const Architecture& architecture) {
    console_.clear();
    BaseNetwork network = import_base_network(architecture, model_root(), console_);
    return {std::move(network), console_.out()};
  }

  std::vector<std::string> report_messages() const {
    std::vector<std::string> messages;
    for (const auto& report : host_.reports()) messages.push_back(report.value.value("message", ""));
    return messages;
  }

  testing::TempDir root_{"model_provisioning_test"};
  HostStub host_;
  HostStub server_;
  JobControl job_control_{host_.job_control()};
  HttpClient http_;
  testing::CapturedConsole console_;
  TrainingSettings flags_;
  std::string last_stdout_;
  std::optional<BaseNetwork> downloaded_;
};

TEST_F(ModelProvisioning, FirstCallDownloadsExtractsAndCachesThenTheCacheIsUsed) {
  server_.serve(kInceptionArchive, inception_archive());

  const std::string out = provision(inception_info());
  const std::string err = console_.log();

  // The progress line is rewritten in place from 0.0% to 100.0%, then ended; the
  // extraction line names the archive inside a fresh download dir of the temp dir.
  const std::regex expected(
      "\r>> Downloading Inception v3 0\\.0%"
      "(\r>> Downloading Inception v3 [0-9]+\\.[0-9]%)*"
      "\r>> Downloading Inception v3 100\\.0%\n"
      "Extracting file from  " +
      temp_dir() + "/[0-9a-f]{32}/model\\.tgz\n");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
  EXPECT_EQ(err, "INFO:mlworker:Successfully downloaded Inception v3 " + std::to_string(inception_archive().size()) +
                     " bytes.\n");
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());
  EXPECT_EQ(server_.file_requests(), std::vector<std::string>{kInceptionArchive});
  EXPECT_EQ(report_messages(), std::vector<std::string>{"Downloading model..."});
  EXPECT_EQ(host_.reports().at(0).value["progress"], Json(0.0));
  EXPECT_EQ(host_.read_count(), 1) << "one cancellation check before the download";
  EXPECT_TRUE(fs::is_empty(temp_dir())) << "the download directory is removed";

  // The network imported from the download is the one the run builds on: the cached
  // file is not imported a second time.
  ASSERT_TRUE(downloaded_.has_value());
  fs::rename(cached_inception(), cached_inception() + ".aside");
  console_.clear();
  const BaseNetwork first = import_base_network(inception_info(), model_root(), console_, std::move(downloaded_));
  EXPECT_EQ(console_.out(), "Model path:  " + cached_inception() + "\n");
  EXPECT_EQ(first.bottleneck_tensor.name(), "pool_3/_reshape:0");
  EXPECT_EQ(first.resized_input_tensor.name(), "Mul:0");
  fs::rename(cached_inception() + ".aside", cached_inception());

  // Second call: the cache answers; no request of any kind.
  EXPECT_EQ(provision(inception_info()), kAlreadyPresent);
  EXPECT_FALSE(downloaded_.has_value());
  EXPECT_EQ(server_.file_requests().size(), 1u);
  EXPECT_EQ(host_.request_log().size(), 2u) << "no cancellation check and no report";

  // A deleted graph file is downloaded again although its directory is still there.
  fs::remove(cached_inception());
  ASSERT_TRUE(fs::is_directory(fs::path(cached_inception()).parent_path()));
  EXPECT_THAT(provision(inception_info()), HasSubstr("Extracting file from  "));
  EXPECT_EQ(server_.file_requests().size(), 2u);
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());

  const auto [network, out_lines] = load_graph(inception_info());
  EXPECT_EQ(out_lines, "Model path:  " + cached_inception() + "\n");
  EXPECT_EQ(network.bottleneck_tensor.name(), "pool_3/_reshape:0");
  EXPECT_EQ(network.resized_input_tensor.name(), "Mul:0");
}

TEST_F(ModelProvisioning, AServerThatAnnouncesNoSizeStillDelivers) {
  server_.serve(kInceptionArchive, inception_archive(), ServeOptions::without_length());
  const std::string out = provision(inception_info());
  EXPECT_THAT(out, StartsWith("\r>> Downloading Inception v3 "));
  const std::string size = std::to_string(inception_archive().size());
  EXPECT_THAT(out, HasSubstr("\r>> Downloading Inception v3 " + size + " bytes\nExtracting file from  "));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("inf")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("nan")));
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());
}

TEST_F(ModelProvisioning, ABadDownloadFailsClearlyAndCachesNothing) {
  struct Case {
    std::string what;
    std::string bytes;
    ServeOptions options;
    std::string in_text;
  };
  const std::string& archive = inception_archive();
  const std::string url = server_.base_url() + kInceptionArchive;
  for (const Case& c : std::vector<Case>{
           {"not found", "no such archive", ServeOptions::error_status(404), url},
           {"server error", archive, ServeOptions::error_status(500), url},
           {"cut short", archive, ServeOptions::cut_short(archive.size() / 2), url},
           {"not gzip", "<html>moved</html>", {}, "model.tgz"},
           {"graph file missing",
            testing::make_tgz(std::vector<std::pair<std::string, std::string>>{{"other_graph.pb", inception_graph()}}),
            {},
            "classify_image_graph_def.pb"},
           {"graph file not at the top level",
            testing::make_tgz(std::vector<std::pair<std::string, std::string>>{
                {"inception/classify_image_graph_def.pb", inception_graph()}}),
            {},
            "classify_image_graph_def.pb"},
           {"graph name is a directory",
            testing::make_tgz({testing::directory_member("classify_image_graph_def.pb/"),
                               testing::file_member("classify_image_graph_def.pb/x", "x")}),
            {},
            "classify_image_graph_def.pb"},
           {"graph name is a link",
            testing::make_tgz({testing::file_member("real.pb", inception_graph()),
                               testing::symlink_member("classify_image_graph_def.pb", "real.pb")}),
            {},
            "classify_image_graph_def.pb"},
           // The graph file is there, but no run could build on it.
           {"graph does not parse", graph_archive("\x0a\xff\xff\xff\xff garbage"), {}, "Cannot parse the graph"},
           {"graph file empty", graph_archive(""), {}, "has no tensor pool_3/_reshape:0"},
           {"graph lacks the bottleneck",
            graph_archive(tf::make_test_classifier_graph(small_classifier())),
            {},
            "has no tensor pool_3/_reshape:0"},
           {"graph writes a file",
            graph_archive(tf::with_file_writer(inception_graph(), "pool_3/_reshape", root_ / "escaped", "x")),
            {},
            "holds node 'escape/write' of operation 'WriteFile', which reaches outside tensors"},
           {"graph waits on an unfilled queue",
            graph_archive(tf::with_unfilled_queue(inception_graph(), "pool_3/_reshape")),
            {},
            "of operation 'FIFOQueueV2', which can wait on something outside the run"},
           {"graph loops for ever",
            graph_archive(tf::with_endless_loop(inception_graph(), "pool_3/_reshape")),
            {},
            "holds node 'spin/next' of operation 'NextIteration', which can repeat for ever"},
       }) {
    SCOPED_TRACE(c.what);
    server_.serve(kInceptionArchive, c.bytes, c.options);
    const std::string e = testing::failure_of([&] { provision(inception_info()); });
    EXPECT_NE(e, "") << "provisioned without complaint";
    EXPECT_THAT(e, HasSubstr(c.in_text));
    EXPECT_FALSE(fs::exists(fs::path(cached_inception()).parent_path())) << "the cache must stay as it was";
    EXPECT_TRUE(!fs::exists(temp_dir()) || fs::is_empty(temp_dir())) << "the download directory must go";
  }
  EXPECT_FALSE(fs::exists(root_ / "escaped"));

  // The next run downloads again, and a good archive is cached.
  server_.serve(kInceptionArchive, archive);
  EXPECT_THAT(provision(inception_info()), HasSubstr("Extracting file from  "));
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());
}

TEST_F(ModelProvisioning, AnArchiveOverACeilingFailsLeavingNeitherCacheNorDownloadBehind) {
  struct Case {
    std::string what;
    std::string bytes;
    ServeOptions options;
    ArchiveCeilings ceilings;
    std::string failure;
  };
  const std::string url = server_.base_url() + kInceptionArchive;
  const std::string bomb = testing::make_tgz(std::vector<std::pair<std::string, std::string>>{
      {"classify_image_graph_def.pb", inception_graph()}, {"padding", std::string(1 << 20, '\0')}});
  const std::uint64_t graph_size = inception_graph().size();
  for (const Case& c : std::vector<Case>{
           {"announced larger than the archive ceiling",
            inception_archive(),
            ServeOptions::padded(kMaxArchiveBytes + 1),
            {},
            "GET " + url +
                " stopped: the base-network archive is larger than the 1073741824 bytes the worker downloads"},
           {"larger than a lowered ceiling without announcing it",
            inception_archive(),
            ServeOptions::without_length(),
            {1000, {}},
            "GET " + url + " stopped: the base-network archive is larger than the 1000 bytes the worker downloads"},
           {"expanding past the extraction ceiling",
            bomb,
            {},
            {kMaxArchiveBytes, {graph_size + 1000, 10}},
            "expands to more than the " + std::to_string(graph_size + 1000) + " bytes the worker extracts"},
           {"holding too many members",
            bomb,
            {},
            {kMaxArchiveBytes, {kMaxExtractedBytes, 1}},
            "holds more than the 1 members"},
       }) {
    SCOPED_TRACE(c.what);
    server_.serve(kInceptionArchive, c.bytes, c.options);
    console_.clear();
    const std::string e = testing::failure_of(
        [&] { download_if_missing(inception_info(), flags_, paths(), job_control_, http_, console_, c.ceilings); });
    EXPECT_NE(e, "") << "provisioned without complaint";
    EXPECT_THAT(e, HasSubstr(c.failure));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cached_inception()))) << "nothing may reach the cache";
    EXPECT_TRUE(fs::is_empty(temp_dir())) << "the download directory goes with its failure";
  }
}

TEST_F(ModelProvisioning, TheServerSettingIsReadOnlyForADownloadAndMustBeHttpsOrLoopback) {
  server_.serve(kInceptionArchive, inception_archive());
  const std::string port = server_.base_url().substr(server_.base_url().rfind(':') + 1);
  const Json refused[] = {
      nullptr,
      42,
      "",
      "not a url",
      "ftp://127.0.0.1:" + port,
      "http://example.com",
      "http://127.0.0.1:" + port + "@example.com",
      "http://127.0.0.1.example.com:" + port,
  };

  // With the network cached, none of them matters.
  fs::create_directories(fs::path(cached_inception()).parent_path());
  write_file_atomically(cached_inception(), inception_graph());
  for (const Json& url : refused) {
    set_model_server_url(url);
    EXPECT_EQ(provision(inception_info()), kAlreadyPresent) << url;
  }

  // A download is refused before anything is fetched, naming the setting and its value.
  fs::remove(cached_inception());
  for (const Json& url : refused) {
    SCOPED_TRACE(to_json_text(url));
    set_model_server_url(url);
    const std::string e = testing::failure_of([&] { provision(inception_info()); });
    EXPECT_NE(e, "") << "downloaded from a refused server";
    EXPECT_THAT(e, HasSubstr("'model_server_url'"));
    EXPECT_THAT(e, HasSubstr(to_json_text(url)));
    EXPECT_FALSE(fs::exists(temp_dir())) << "no download directory";
  }
  EXPECT_TRUE(server_.request_log().empty());
  EXPECT_FALSE(fs::exists(cached_inception()));

  // https anywhere and plain http to this machine are taken: https here fails only
  // because nothing listens there, and the failure is about the transfer, not the setting.
  const std::string closed = testing::closed_port_url("");
  set_model_server_url("https" + closed.substr(closed.find(':')));
  const std::string e = testing::failure_of([&] { provision(inception_info()); });
  EXPECT_NE(e, "") << "fetched from a closed port";
  EXPECT_THAT(e, Not(HasSubstr("model_server_url")));
  EXPECT_THAT(e, HasSubstr(kInceptionArchive));
  set_model_server_url("http://localhost:" + port);
  EXPECT_THAT(provision(inception_info()), HasSubstr("Extracting file from  "));
  EXPECT_EQ(read_file_bytes(cached_inception()), inception_graph());
  EXPECT_EQ(server_.file_requests(), std::vector<std::string>{kInceptionArchive});
}

TEST_F(ModelProvisioning, CancellationIsCheckedBeforeTheDownloadOnly) {
  server_.serve(kInceptionArchive, inception_archive());
  host_.set_canceled(true);
  EXPECT_THROW(provision(inception_info()), JobCanceledException);
  EXPECT_TRUE(server_.file_requests().empty());
  EXPECT_TRUE(host_.reports().empty());
  EXPECT_EQ(last_stdout_, "");

  // With the network cached there is nothing to cancel.
  fs::create_directories(fs::path(cached_inception()).parent_path());
  write_file_atomically(cached_inception(), inception_graph());
  EXPECT_EQ(provision(inception_info()), kAlreadyPresent);
  EXPECT_EQ(host_.read_count(), 1);
}

TEST_F(ModelProvisioning, ADamagedCachedGraphFailsEveryRunAndIsNeverReplaced) {
  server_.serve(kInceptionArchive, inception_archive());
  const std::string damaged = inception_graph().substr(0, inception_graph().size() / 2);
  fs::create_directories(fs::path(cached_inception()).parent_path());
  write_file_atomically(cached_inception(), damaged);
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(provision(inception_info()), kAlreadyPresent);
    const std::string e = testing::failure_of([&] { load_graph(inception_info()); });
    EXPECT_NE(e, "") << "a graph cut short was loaded";
    EXPECT_THAT(e, HasSubstr(cached_inception()));
  }
  EXPECT_EQ(read_file_bytes(cached_inception()), damaged);
  EXPECT_TRUE(server_.file_requests().empty());
}

TEST_F(ModelProvisioning, EachFamilysGraphYieldsBothTensorsAndAMissingOneIsNamed) {
  struct Case {
    std::string architecture;
    tf::BaseNetworkSpec network;  // what stands in the cache
    std::string cached_path;      // below the model root
    std::string missing;          // the tensor the failure names; empty when both exist
  };
  tf::BaseNetworkSpec inception{tf::BaseNetworkFamily::inception_v3};
  tf::BaseNetworkSpec mobilenet{tf::BaseNetworkFamily::mobilenet_v1, 0.25f, 128};
  tf::BaseNetworkSpec quantized{tf::BaseNetworkFamily::mobilenet_v1_quantized, 0.25f, 128};
  for (const Case& c : std::vector<Case>{
           {"inception_v3", inception, "system/inception_v3/classify_image_graph_def.pb", ""},
           {"mobilenet_0.25_128", mobilenet, "system/mobilenet_v1_0.25_128/frozen_graph.pb", ""},
           {"mobilenet_0.25_128_quantized", quantized,
            "mobilenet_v1_0.25_128_quantized_frozen/quantized_frozen_graph.pb", ""},
           // The quantised network's input is "Placeholder", not the float one's "input".
           {"mobilenet_0.25_192", quantized, "system/mobilenet_v1_0.25_192/frozen_graph.pb", "input:0"},
       }) {
    SCOPED_TRACE(c.architecture);
    const Architecture info = *find_architecture(c.architecture, console_);
    const std::string path = model_root() + "/" + c.cached_path;
    fs::create_directories(fs::path(path).parent_path());
    write_file_atomically(path, tf::make_stand_in_base_network(c.network));
    console_.clear();
    try {
      const BaseNetwork network = import_base_network(info, model_root(), console_);
      EXPECT_EQ(c.missing, "") << "loaded a graph that lacks a tensor";
      EXPECT_EQ(network.bottleneck_tensor.name(), info.bottleneck_tensor_name);
      EXPECT_EQ(network.resized_input_tensor.name(), info.resized_input_tensor_name);
    } catch (const WorkerError& e) {
      EXPECT_NE(c.missing, "") << e.what();
      EXPECT_THAT(e.what(), HasSubstr(c.missing));
    }
    EXPECT_EQ(console_.out(), "Model path:  " + path + "\n");
  }

  // A graph with the input but without the bottleneck node.
  write_file_atomically(cached_inception(), tf::make_test_classifier_graph(small_classifier()));
  const std::string e = testing::failure_of([&] { load_graph(inception_info()); });
  EXPECT_NE(e, "") << "loaded a graph without the bottleneck node";
  EXPECT_THAT(e, HasSubstr("pool_3/_reshape"));
}

TEST_F(ModelProvisioning, TensorLookupTakesABareNodeAsOutputZeroAndNothingAfterTheIndex) {
  fs::create_directories(fs::path(cached_inception()).parent_path());
  write_file_atomically(cached_inception(), inception_graph());
  const BaseNetwork network = load_graph(inception_info()).first;
  const std::pair<const char*, const char*> found[] = {
      {"pool_3/_reshape", "pool_3/_reshape:0"}, {"Mul:0", "Mul:0"}, {"Mul: 0", "Mul:0"}, {"Mul:+0", "Mul:0"}};
  for (const auto& [name, tensor] : found) EXPECT_EQ(network.graph->tensor(name).name(), tensor) << name;

  const std::pair<const char*, const char*> refused[] = {
      {"Mul:0:0", "'Mul:0:0' is not a tensor name of the form <node>:<index>"},
      {"Mul:", "'Mul:' is not a tensor name of the form <node>:<index>"},
      {"Mul:x", "'Mul:x' is not a tensor name of the form <node>:<index>"},
      {"Mul:0 ", "'Mul:0 ' is not a tensor name of the form <node>:<index>"},
      {"Mul:1", "has no tensor Mul:1 (node Mul has 1 outputs)"},
      {"Mul:-1", "has no tensor Mul:-1 (node Mul has 1 outputs)"},
      {"Absent:0", "has no tensor Absent:0"},
  };
  for (const auto& [name, text] : refused) {
    const std::string e = testing::failure_of([&] { network.graph->tensor(name); });
    EXPECT_NE(e, "") << name << " was found";
    EXPECT_THAT(e, HasSubstr(text));
  }
}

}  // namespace
}  // namespace mlworker::retrain
