#include "retrain/export.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "common/failure.h"
#include "common/files.h"
#include "common/json_file.h"
#include "retrain/flags.h"
#include "retrain/model_catalogue.h"
#include "retrain/retrain_request.h"
#include "retrain/run_paths.h"
#include "support/captured_console.h"
#include "support/failure_text.h"
#include "support/fifo.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace mlworker::retrain {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

// Public, so that the tables of cases below can arrange a scene.
class Export : public ::testing::Test {
 public:
  void SetUp() override {
    model_dir_ = dir_ / "data/models/user/my_model";
    ensure_dir_exists(model_dir_);
    flags_.update(Json{{"architecture", "Inception_V3"}});
    paths_ = RunPaths{dir_ / "work", model_dir_, dir_ / "data"};
    request_ = Json{{"model_dir", "my_model"}, {"model_name", "My model"}};
    labelled_images_ = {{"cats", {}, {}, {}}, {"dogs", {}, {}, {}}};
    testing::CapturedConsole console;
    model_info_ = *find_architecture("inception_v3", console);
  }

  ModelExport model(float accuracy = 0.9f, std::int64_t count = 7, const std::string& curves = "") const {
    return ModelExport{
        typed(), flags_, paths_, model_info_, labelled_images_, TestResult{accuracy, count, {}}, R"({"version": 1})",
        curves};
  }
  std::string file(const std::string& name) const { return path_join(model_dir_, name); }
  // The request as the export reads it, made afresh of request_.
  const RetrainRequest& typed() const { return typed_.emplace(request_); }

  // An earlier model in the directory.
  void write_old_model(const std::string& model_json = R"({"note": "mine", "accuracy": 0.5})") {
    write_file_atomically(file("model_graph.pb"), "old graph");
    write_file_atomically(file("labels.txt"), "old\n");
    write_file_atomically(file("model.json"), model_json);
  }
  void expect_old_model_untouched(const std::string& model_json = R"({"note": "mine", "accuracy": 0.5})") {
    EXPECT_EQ(read_file_bytes(file("model_graph.pb")), "old graph");
    EXPECT_EQ(read_file_bytes(file("labels.txt")), "old\n");
    EXPECT_EQ(read_file_bytes(file("model.json")), model_json);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(model_dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre(".mlworker-lock", "labels.txt", "model.json", "model_graph.pb"))
        << "nothing else stays";
  }

  testing::TempDir dir_{"export"};
  std::string model_dir_;
  TrainingSettings flags_;
  RunPaths paths_;
  Json request_;
  mutable std::optional<RetrainRequest> typed_;
  Architecture model_info_;
  LabelledImages labelled_images_;
};

TEST_F(Export, AFreshModelHasTheGraphTheLabelsAndTheDescriptionInItsOrder) {
  export_model(model(), "the frozen graph");
  EXPECT_EQ(read_file_bytes(file("model_graph.pb")), "the frozen graph");
  EXPECT_EQ(read_file_bytes(file("labels.txt")), "cats\ndogs\n");
  EXPECT_EQ(read_file_bytes(file("metrics.json")), R"({"version": 1})");

  const std::string text = read_file_bytes(file("model.json"));
  EXPECT_THAT(text, StartsWith(R"({"graph_file_name": "model_graph.pb", "model_dir_name": "my_model", )"
                               R"("model_name": "My model", "bottleneck_tensor_name": "pool_3/_reshape:0", )"));
  EXPECT_THAT(text, HasSubstr(R"("input_mean": 128, "input_std": 128, "quantize_layer": false, )"
                              R"("final_tensor_name": "final_result", "architecture": "Inception_V3", )"
                              R"("accuracy": 0.8999999761581421, "accuracy_N": 7})"));
  EXPECT_THAT(
      member_names(parse_json_text(text, "model.json")),
      ElementsAre("graph_file_name", "model_dir_name", "model_name", "bottleneck_tensor_name", "bottleneck_tensor_size",
                  "input_width", "input_height", "input_depth", "resized_input_tensor_name", "input_mean", "input_std",
                  "quantize_layer", "final_tensor_name", "architecture", "accuracy", "accuracy_N"));
}

TEST_F(Export, AnExistingDescriptionKeepsItsMembersInPlaceAndGainsTheRestAtItsEnd) {
  write_old_model(R"({"note": "mine", "accuracy": 0.5, "model_name": "old name", "extra": [1, 2]})");
  export_model(model(0.25f, 4), "new graph");
  const Json merged = read_json_object_file(file("model.json"), "model.json");
  EXPECT_THAT(member_names(merged),
              ElementsAre("note", "accuracy", "model_name", "extra", "graph_file_name", "model_dir_name",
                          "bottleneck_tensor_name", "bottleneck_tensor_size", "input_width", "input_height",
                          "input_depth", "resized_input_tensor_name", "input_mean", "input_std", "quantize_layer",
                          "final_tensor_name", "architecture", "accuracy_N"));
  EXPECT_EQ(merged["note"], "mine");
  EXPECT_EQ(merged["extra"], Json::parse("[1, 2]"));
  EXPECT_EQ(merged["accuracy"], 0.25);
  EXPECT_EQ(merged["model_name"], "My model");
  EXPECT_EQ(read_file_bytes(file("model_graph.pb")), "new graph");
  EXPECT_EQ(read_file_bytes(file("labels.txt")), "cats\ndogs\n");
}

TEST_F(Export, AFailureBeforeTheRenamesLeavesTheOldModelExactlyAsItWas) {
  struct Case {
    std::string what;
    std::string old_model_json;
    std::function<void()> arrange;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"model.json with a byte-order mark", "\xEF\xBB\xBF{\"accuracy\": 0.5}", {}, "byte-order mark"},
      {"model.json that is no object", "[1, 2]", {}, "object"},
      {"model.json that is no JSON", "{\"accuracy\": ", {}, "not valid JSON"},
      {"model.json that is no UTF-8", "{\"note\": \"\xC3\x28\"}", {}, "UTF-8"},
      {"no model_name in the request", R"({"note": "mine", "accuracy": 0.5})", [this] { request_.erase("model_name"); },
       "model_name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    write_old_model(c.old_model_json);
    if (c.arrange) c.arrange();
    const std::string e = testing::failure_of([&] { export_model(model(), "new graph"); });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_THAT(e, HasSubstr(c.failure));
    expect_old_model_untouched(c.old_model_json);
  }
}

TEST_F(Export, AWriteThatFailsBeforeTheRenamesLeavesTheOldModelExactlyAsItWas) {
  const std::string big(64 * 1024, 'x');
  const std::string description = R"({"note": "mine", "accuracy": 0.5})";
  struct Case {
    std::string what;
    std::string old_model_json;
    std::function<void()> arrange;
    std::string graph;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the graph cannot be written", description, {}, big, "Cannot write " + file("model_graph.pb")},
      {"the labels cannot be written", description, [&] { labelled_images_[0].label = big; }, "new graph",
       "Cannot write " + file("labels.txt")},
      {"the description cannot be written",
       R"({"note": ")" + big + R"(", "accuracy": 0.5})",
       {},
       "new graph",
       "Cannot write " + file("model.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    write_old_model(c.old_model_json);
    if (c.arrange) c.arrange();
    const std::string e = testing::failure_of([&] {
      const testing::FileSizeLimit limit(32 * 1024);
      export_model(model(), c.graph);
    });
    EXPECT_NE(e, "") << "no failure";
    EXPECT_THAT(e, HasSubstr(c.failure));
    expect_old_model_untouched(c.old_model_json);
  }
}

// The directory of curves is the run's, whole: an earlier run's event files never stay
// beside them, and a model that keeps none keeps no earlier model's.
TEST_F(Export, TheTrainingCurvesReplaceTheEarlierModelsOrGoWithThem) {
  const std::string curves = dir_ / "work/temp/training_curves";
  const auto run_curves = [&](const std::string& name) {
    rmtree(curves);
    ensure_dir_exists(curves + "/train");
    ensure_dir_exists(curves + "/validation");
    write_file_atomically(curves + "/train/" + name, "train " + name);
    write_file_atomically(curves + "/validation/" + name, "validation " + name);
  };
  run_curves("events.1");
  export_model(model(0.9f, 7, curves), "graph 1");
  EXPECT_EQ(read_file_bytes(file("training/train/events.1")), "train events.1");
  run_curves("events.2");
  export_model(model(0.9f, 7, curves), "graph 2");
  EXPECT_EQ(read_file_bytes(file("training/validation/events.2")), "validation events.2");
  EXPECT_FALSE(path_exists(file("training/train/events.1")));
  export_model(model(), "graph 3");
  EXPECT_FALSE(path_exists(file("training")));
  EXPECT_EQ(read_file_bytes(file("model_graph.pb")), "graph 3");
}

TEST_F(Export, ATargetThatIsNoRegularFileIsRefusedBeforeAnythingIsReplaced) {
  write_file_atomically(file("model_graph.pb"), "old graph");
  write_file_atomically(file("labels.txt"), "old\n");
  ensure_dir_exists(file("model.json"));
  EXPECT_THROW(export_model(model(), "new graph"), WorkerError);
  EXPECT_EQ(read_file_bytes(file("model_graph.pb")), "old graph");
  EXPECT_EQ(read_file_bytes(file("labels.txt")), "old\n");
}

const std::string kMegabyte(1 << 20, 'x');

struct Refusal {
  const char* what;
  void (*arrange)(Export& scene);
  std::string failure;  // empty: accepted
};
void PrintTo(const Refusal& refusal, std::ostream* os) { *os << refusal.what; }

// What an export would write is checked before the run spends anything: a model the
// labelling job refuses is never trained, and the earlier model stays as it was.
class ExportAtTheStart : public Export, public ::testing::WithParamInterface<Refusal> {};

const Refusal kLabellingJobRefusals[] = {
    {"a model_name that is no string", [](Export& t) { t.request_["model_name"] = 17; },
     "The request's 'model_name' must be a string, not number"},
    {"label names past the labels file's limit",
     [](Export& t) {
       t.request_["sets"] = Json::object();
       for (int i = 0; i < 17; ++i) t.request_["sets"][std::to_string(i) + kMegabyte] = Json::array({1});
     },
     "The label names make a labels.txt of 17825833 bytes, more than the limit of 16777216 bytes"},
    {"a label name that the labels file reads back without its last blank",
     [](Export& t) {
       t.request_["sets"] = Json{{"red", Json::array({1})}, {"red ", Json::array({2})}};
     },
     "The label name \"red \" ends in white space, which labels.txt does not keep: the labelling job would read "
     "it as \"red\""},
    {"a label name that ends in a line separator",
     [](Export& t) {
       t.request_["sets"] = Json{{"red\u2028", Json::array({1})}};
     },
     "The label name \"red\\u2028\" ends in white space"},
    {"a model_name that makes model.json too large", [](Export& t) { t.request_["model_name"] = kMegabyte; },
     "The model description model.json would be "},
    {"an existing model.json that the labelling job cannot read",
     [](Export& t) { write_file_atomically(t.file("model.json"), "{\"note\": \"" + kMegabyte + "\"}"); },
     "is larger than the limit of 1048576 bytes"},
    {"an existing model.json that merging makes too large",
     [](Export& t) { write_file_atomically(t.file("model.json"), "{\"note\": \"" + kMegabyte.substr(200) + "\"}"); },
     "The model description model.json would be "},
    {"an existing model.json with a byte-order mark",
     [](Export& t) { write_file_atomically(t.file("model.json"), "\xEF\xBB\xBF{}"); }, "byte-order mark"},
    {"a cached base network that leaves no room for the layer",
     [](Export& t) {
       const std::string cached = cached_graph_path(t.model_info_, t.paths_.base_network_cache());
       ensure_dir_exists(fs::path(cached).parent_path().string());
       write_file_atomically(cached, "");
       fs::resize_file(cached, (std::uint64_t{1} << 30) - 1000);
       t.request_["sets"] = Json{{"cats", Json::array()}};
     },
     "the base network's 1073740824 and 8196 for a final layer of 1 labels"},
    {"no model_name and no sets: they fail where they are used",
     [](Export& t) {
       t.request_.erase("model_name");
       t.request_.erase("sets");
     },
     ""},
};

TEST_P(ExportAtTheStart, WhatTheLabellingJobWouldRefuseIsRefusedAtTheStart) {
  const Refusal& c = GetParam();
  SCOPED_TRACE(c.what);
  request_["sets"] = Json{{"cats", Json::array({1})}, {"dogs", Json::array({2})}};
  c.arrange(*this);
  const std::string before = is_regular_file(file("model.json")) ? read_file_bytes(file("model.json")) : "";
  const std::string failure = testing::failure_of([&] { check_export_fits(typed(), flags_, paths_, model_info_); });
  if (c.failure.empty()) {
    EXPECT_EQ(failure, "");
  } else {
    EXPECT_THAT(failure, HasSubstr(c.failure));
  }
  if (!before.empty()) {
    EXPECT_EQ(read_file_bytes(file("model.json")), before);
  }
  EXPECT_FALSE(is_regular_file(file("model_graph.pb")));
}

INSTANTIATE_TEST_SUITE_P(LabellingJobLimits, ExportAtTheStart, ::testing::ValuesIn(kLabellingJobRefusals));

// What the export's lock and replacement refuse in the model directory fails the run at
// its start, with the text the export would give after the whole training.
class ExportOfTheModelDirectory : public Export, public ::testing::WithParamInterface<Refusal> {
 public:
  std::string lock() const { return file(".mlworker-lock"); }
  std::string elsewhere() const { return dir_ / "elsewhere"; }
  void link_to_a_copy(const std::string& name) {
    fs::rename(file(name), elsewhere());
    fs::create_symlink(elsewhere(), file(name));
  }
};

ExportOfTheModelDirectory& scene(Export& t) { return static_cast<ExportOfTheModelDirectory&>(t); }

const Refusal kModelDirectoryRefusals[] = {
    {"model_graph.pb a link to a graph", [](Export& t) { scene(t).link_to_a_copy("model_graph.pb"); },
     "Cannot replace {dir}{sep}model_graph.pb: it is not a regular file"},
    {"labels.txt a link to labels", [](Export& t) { scene(t).link_to_a_copy("labels.txt"); },
     "Cannot replace {dir}{sep}labels.txt: it is not a regular file"},
    {"model.json a link to a description", [](Export& t) { scene(t).link_to_a_copy("model.json"); },
     "Cannot replace {dir}{sep}model.json: it is not a regular file"},
    {"metrics.json a FIFO", [](Export& t) { testing::make_fifo(t.file("metrics.json")); },
     "Cannot replace {dir}{sep}metrics.json: it is not a regular file"},
    {"labels.txt a directory",
     [](Export& t) {
       fs::remove(t.file("labels.txt"));
       ensure_dir_exists(t.file("labels.txt"));
     },
     "Cannot replace {dir}{sep}labels.txt: it is not a regular file"},
    {"the lock a FIFO", [](Export& t) { testing::make_fifo(scene(t).lock()); },
     "The lock {dir}{sep}.mlworker-lock is not a regular file"},
    {"the lock a directory", [](Export& t) { ensure_dir_exists(scene(t).lock()); },
     "Cannot open the lock {dir}{sep}.mlworker-lock: Is a directory"},
    {"the lock a link", [](Export& t) { fs::create_symlink(scene(t).elsewhere(), scene(t).lock()); },
     "Cannot open the lock {dir}{sep}.mlworker-lock: Too many levels of symbolic links"},
};

TEST_P(ExportOfTheModelDirectory, WhatTheExportWouldRefuseInTheModelDirectoryIsRefusedAtTheStartWithItsText) {
  const Refusal& c = GetParam();
  SCOPED_TRACE(c.what);
  write_old_model();
  c.arrange(*this);
  const std::string at_start = testing::failure_of([&] { check_export_fits(typed(), flags_, paths_, model_info_); });
  // The texts name the files as the worker joins them: with '\\' on Windows.
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(at_start, fmt::format(fmt::runtime(c.failure), fmt::arg("dir", model_dir_), fmt::arg("sep", separator)));
  EXPECT_EQ(testing::failure_of([&] { export_model(model(), "new graph"); }), at_start);
}

// A row's name is what it arranges, so that a filter names the rows it leaves out.
std::string name_of(const ::testing::TestParamInfo<Refusal>& row) {
  std::string name = row.param.what;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Replacement, ExportOfTheModelDirectory, ::testing::ValuesIn(kModelDirectoryRefusals), name_of);

// A directory that holds none of them yet is no reason to refuse, and gains no lock file.
TEST_F(Export, AModelDirectoryThatHoldsNoModelYetIsAcceptedAndGainsNoLockFile) {
  EXPECT_EQ(testing::failure_of([&] { check_export_fits(typed(), flags_, paths_, model_info_); }), "");
  EXPECT_FALSE(path_exists(file(".mlworker-lock")));
}

TEST_F(Export, AFinalLayerWhoseWeightsPassTheGraphLimitIsRefused) {
  EXPECT_NO_THROW(check_graph_fits(model_info_, 1000, 100'000'000));
  EXPECT_EQ(testing::failure_of([&] { check_graph_fits(model_info_, 140000, 0); }),
            "The trained graph would be about 1147440000 bytes (the base network's 0 and 1147440000 for a final layer "
            "of 140000 labels), more than the limit of 1073741824 bytes that the labelling job reads");
}

// A dead export left its record after staging a description of its own; the replacement
// is completed at the start of a run (true) or by the export before it merges (false).
class InterruptedReplacement : public Export, public ::testing::WithParamInterface<bool> {};

TEST_P(InterruptedReplacement, IsCompletedAtTheStartOfARunAndBeforeTheDescriptionIsMerged) {
  write_old_model();
  write_file_atomically(file(".model.json.0123456789abcdef0123456789abcdef.staged"), R"({"note": "theirs"})");
  write_file_atomically(file(".mlworker-replacement"),
                        "mlworker replacement record 1\nforward\n"
                        "file\t.model.json.0123456789abcdef0123456789abcdef.staged\tmodel.json\t-\nend\n");
  if (GetParam()) {
    check_export_fits(typed(), flags_, paths_, model_info_);
    EXPECT_EQ(read_file_bytes(file("model.json")), R"({"note": "theirs"})");
  } else {
    export_model(model(), "new graph");
    EXPECT_EQ(read_json_object_file(file("model.json"), "model.json")["note"], "theirs");
  }
  EXPECT_FALSE(path_exists(file(".mlworker-replacement")));
}

INSTANTIATE_TEST_SUITE_P(AtTheStartOrAtTheExport, InterruptedReplacement, ::testing::Bool());

}  // namespace
}  // namespace mlworker::retrain
