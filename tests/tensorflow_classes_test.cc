// Nothing of the project reads or writes TensorFlow's messages through the wheel's own
// protobuf classes: no file includes one of its generated headers (*.pb.h below
// tensorflow/, tsl/ or xla/), names a tensorflow:: message class, or uses the C++ classes
// that stand in for our message work (OpRegistry, ShapeRefiner, EventsWriter,
// RecordReader). Our messages (tf/proto/) and TensorFlow's C interface do that work.
//
// A file that still did would be listed below with what it uses; none does, and none
// may again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace mlworker {
namespace {

namespace fs = std::filesystem;

const fs::path kProjectDir = MLWORKER_PROJECT_DIR;

// None: the training side moved to the C interface too.
const std::map<std::string, std::set<std::string>> kStillUsing = {};

// What of TensorFlow's C++ message work `text` (a source file, comments removed) uses.
std::set<std::string> uses_in(const std::string& text) {
  static const std::regex generated_header(R"(#\s*include\s*["<]((tensorflow|tsl|xla)/[^">]*\.pb\.h)[">])");
  static const std::regex message_class(
      R"(\btensorflow::(GraphDef|NodeDef|AttrValue|TensorProto|TensorShapeProto|VersionDef|FunctionDefLibrary|)"
      R"(FunctionDef|OpDef|OpList|Summary|HistogramProto|Event|RunOptions|ConfigProto)\b)");
  static const std::regex message_work_class(R"(\b(OpRegistry|ShapeRefiner|EventsWriter|RecordReader)\b)");
  std::set<std::string> uses;
  for (const auto* pattern : {&generated_header, &message_class, &message_work_class}) {
    for (auto match = std::sregex_iterator(text.begin(), text.end(), *pattern); match != std::sregex_iterator();
         ++match) {
      uses.insert(pattern == &generated_header ? (*match)[1].str() : (*match)[0].str());
    }
  }
  return uses;
}

std::string without_comments(const std::string& text) {
  static const std::regex line_comment(R"(//[^\n]*)");
  return std::regex_replace(text, line_comment, "");
}

std::map<std::string, std::set<std::string>> project_uses() {
  std::map<std::string, std::set<std::string>> found;
  for (const char* folder : {"src", "tests", "tools", "bench"}) {
    for (const auto& entry : fs::recursive_directory_iterator(kProjectDir / folder)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cc" && extension != ".h")) continue;
      const std::string path = fs::relative(entry.path(), kProjectDir).generic_string();
      if (path == "tests/tensorflow_classes_test.cc") continue;
      std::ifstream file(entry.path());
      std::stringstream text;
      text << file.rdbuf();
      std::set<std::string> uses = uses_in(without_comments(text.str()));
      if (!uses.empty()) found[path] = std::move(uses);
    }
  }
  return found;
}

TEST(TensorFlowClasses, RecognisesEveryKindOfUse) {
  EXPECT_THAT(uses_in("#include \"tensorflow/core/framework/graph.pb.h\"\n#include \"tf/proto/graph.pb.h\"\n"
                      "tensorflow::GraphDef g; tensorflow::OpRegistry::Global(); tensorflow::io::RecordReader r;\n"
                      "tensorflow::GraphDefBuilder b; mlworker::tfproto::NodeDef n;"),
              ::testing::UnorderedElementsAre("RecordReader", "OpRegistry", "tensorflow/core/framework/graph.pb.h",
                                              "tensorflow::GraphDef"));
  EXPECT_EQ(without_comments("a // OpRegistry\nb"), "a \nb");
}

TEST(TensorFlowClasses, OnlyTheListedFilesStillUseTheWheelsMessageClasses) {
  const std::map<std::string, std::set<std::string>> found = project_uses();
  for (const auto& [path, uses] : found) {
    const auto listed = kStillUsing.find(path);
    EXPECT_TRUE(listed != kStillUsing.end() && listed->second == uses)
        << path << " uses " << ::testing::PrintToString(uses);
  }
  for (const auto& [path, uses] : kStillUsing) {
    EXPECT_TRUE(found.count(path) > 0) << path << " uses none of it any more: take it off the list";
  }
}

}  // namespace
}  // namespace mlworker
