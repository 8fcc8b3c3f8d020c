// The Windows tool chain end to end: this program is cross-built with mingw-w64, links
// TensorFlow's DLL through its import library and the libraries cross-built from
// Debian's sources, and runs under Wine. Each case proves that one library links and
// works there; it prints TensorFlow's version first so a run's log names the DLL.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/printf.h>
#include <gtest/gtest.h>
#include <tensorflow/c/c_api.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "smoke_graph.pb.h"

namespace {

// Checks the cross-built libraries one by one with small round trips whose results are known in
// advance. The two TensorFlow cases carry a graph in opposite directions, from the C interface
// into the program's own protobuf message and from such a message into TensorFlow, and both run it
// through RunScalar. The handle aliases below pair a pointer with its release function through
// this template; because the function is a template argument, the deleter stores nothing. The
// curl, libarchive and formatting cases stand alone, and no case depends on another having run.
template <auto Delete>
struct Deleter {
  // The pointer type is deduced, so this serves any release function that can be called with the
  // pointer alone. TF_DeleteSession also takes a status, so RunScalar calls it directly.
  template <typename T>
  void operator()(T* p) const {
    Delete(p);
  }
};
using Status = std::unique_ptr<TF_Status, Deleter<TF_DeleteStatus>>;
using Graph = std::unique_ptr<TF_Graph, Deleter<TF_DeleteGraph>>;
using Tensor = std::unique_ptr<TF_Tensor, Deleter<TF_DeleteTensor>>;
using Buffer = std::unique_ptr<TF_Buffer, Deleter<TF_DeleteBuffer>>;

// A failed ASSERT_EQ returns from this helper only: the failure is recorded and the calling test
// carries on.
void ExpectOk(const Status& status) { ASSERT_EQ(TF_GetCode(status.get()), TF_OK) << TF_Message(status.get()); }

Tensor ScalarTensor(float value) {
  // Zero dimensions make a scalar, so no dimension array is needed and the data is a single float.
  Tensor tensor(TF_AllocateTensor(TF_FLOAT, nullptr, 0, sizeof(float)));
  *static_cast<float*>(TF_TensorData(tensor.get())) = value;
  return tensor;
}

// Runs `output` of `graph` with `input` fed `value`; the result is a float scalar.
float RunScalar(TF_Graph* graph, const char* input, float value, const char* output) {
  Status status(TF_NewStatus());
  std::unique_ptr<TF_SessionOptions, Deleter<TF_DeleteSessionOptions>> options(TF_NewSessionOptions());
  TF_Session* session = TF_NewSession(graph, options.get(), status.get());
  // EXPECT_EQ is used because the fatal ASSERT macros need a function that returns void.
  EXPECT_EQ(TF_GetCode(status.get()), TF_OK) << TF_Message(status.get());
  TF_Output feed{TF_GraphOperationByName(graph, input), 0};
  TF_Output fetch{TF_GraphOperationByName(graph, output), 0};
  Tensor fed = ScalarTensor(value);
  TF_Tensor* fed_values[] = {fed.get()};
  TF_Tensor* fetched = nullptr;
  // The null arguments stand for no run options, no target operations and no run metadata. The fed
  // tensor remains the caller's, and the fetched one is handed to the caller to delete.
  TF_SessionRun(session, nullptr, &feed, fed_values, 1, &fetch, &fetched, 1, nullptr, 0, nullptr, status.get());
  EXPECT_EQ(TF_GetCode(status.get()), TF_OK) << TF_Message(status.get());
  // After a failed run the pointer is still null; unique_ptr then calls no deleter.
  Tensor result(fetched);
  // Closing and deleting reuse the status and overwrite it, so the run's own result has to be
  // checked before this.
  TF_CloseSession(session, status.get());
  TF_DeleteSession(session, status.get());
  // The -1 matches neither caller's expected 42, so a run without a result fails their comparison
  // too.
  return result ? *static_cast<const float*>(TF_TensorData(result.get())) : -1.0f;
}

TEST(TensorFlow, BuildsRunsAndHandsOverAGraphAsOurMessage) {
  Status status(TF_NewStatus());
  Graph graph(TF_NewGraph());
  TF_OperationDescription* x = TF_NewOperation(graph.get(), "Placeholder", "x");
  TF_SetAttrType(x, "dtype", TF_FLOAT);
  // Finishing consumes the description: attributes and inputs must be set before it, and x must
  // not be used afterwards.
  TF_Operation* x_op = TF_FinishOperation(x, status.get());
  ExpectOk(status);
  TF_OperationDescription* c = TF_NewOperation(graph.get(), "Const", "c");
  Tensor two = ScalarTensor(2.0f);
  TF_SetAttrTensor(c, "value", two.get(), status.get());
  ExpectOk(status);
  TF_SetAttrType(c, "dtype", TF_FLOAT);
  TF_Operation* c_op = TF_FinishOperation(c, status.get());
  ExpectOk(status);
  TF_OperationDescription* sum = TF_NewOperation(graph.get(), "AddV2", "sum");
  TF_AddInput(sum, TF_Output{x_op, 0});
  TF_AddInput(sum, TF_Output{c_op, 0});
  TF_FinishOperation(sum, status.get());
  ExpectOk(status);

  // 40 fed to x plus the constant 2.
  EXPECT_EQ(RunScalar(graph.get(), "x", 40.0f, "sum"), 42.0f);

  Buffer bytes(TF_NewBuffer());
  TF_GraphToGraphDef(graph.get(), bytes.get(), status.get());
  ExpectOk(status);
  mlworker_smoke::GraphDef graph_def;
  // TensorFlow wrote these bytes with its own protobuf and another set of classes reads them; only
  // the wire format is common to both.
  ASSERT_TRUE(graph_def.ParseFromArray(bytes->data, static_cast<int>(bytes->length)));
  std::vector<std::string> nodes;
  for (const auto& node : graph_def.node()) nodes.push_back(node.name() + ":" + node.op());
  EXPECT_EQ(nodes, (std::vector<std::string>{"x:Placeholder", "c:Const", "sum:AddV2"}));
  EXPECT_EQ(graph_def.node(0).attr().at("dtype").type(), mlworker_smoke::DT_FLOAT);
  EXPECT_EQ(graph_def.node(2).input_size(), 2);
}

TEST(TensorFlow, ImportsAndRunsAGraphWrittenByOurProtobuf) {
  mlworker_smoke::GraphDef graph_def;
  mlworker_smoke::NodeDef* x = graph_def.add_node();
  x->set_name("x");
  x->set_op("Placeholder");
  (*x->mutable_attr())["dtype"].set_type(mlworker_smoke::DT_FLOAT);
  mlworker_smoke::NodeDef* twice = graph_def.add_node();
  twice->set_name("twice");
  twice->set_op("AddV2");
  twice->add_input("x");
  // The same input twice makes the node compute x + x, so 21 gives 42.
  twice->add_input("x");
  (*twice->mutable_attr())["T"].set_type(mlworker_smoke::DT_FLOAT);
  const std::string bytes = graph_def.SerializeAsString();

  Status status(TF_NewStatus());
  Graph graph(TF_NewGraph());
  // The buffer takes its own copy of the bytes.
  Buffer buffer(TF_NewBufferFromString(bytes.data(), bytes.size()));
  std::unique_ptr<TF_ImportGraphDefOptions, Deleter<TF_DeleteImportGraphDefOptions>> options(
      TF_NewImportGraphDefOptions());
  TF_GraphImportGraphDef(graph.get(), buffer.get(), options.get(), status.get());
  ExpectOk(status);
  EXPECT_EQ(RunScalar(graph.get(), "x", 21.0f, "twice"), 42.0f);
}

// curl's write callback. The data has no terminating zero, so the length must be passed, and
// returning anything but the full byte count makes curl abort the transfer.
size_t AppendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

TEST(Curl, UsesSchannelAndTransfers) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info->ssl_version, nullptr);
  // Schannel is Windows' own TLS implementation, so a curl built with another backend alone fails
  // here.
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_LIBZ);

  const std::filesystem::path file = std::filesystem::temp_directory_path() / "mlworker_smoke_curl.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl opens it.
  std::ofstream(file, std::ios::binary) << "image bytes";
  std::string url = "file:///" + file.generic_string();
  std::string body;
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendTo);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  std::filesystem::remove(file);
  EXPECT_EQ(code, CURLE_OK) << curl_easy_strerror(code) << " for " << url;
  EXPECT_EQ(body, "image bytes");
}

TEST(LibArchive, WritesAndReadsAGzippedTar) {
  // libarchive writes into this fixed block and cannot grow it; 64 KiB is ample for one 8-byte
  // file.
  std::vector<char> tgz(1 << 16);
  size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  ASSERT_EQ(archive_write_open_memory(writer, tgz.data(), tgz.size(), &used), ARCHIVE_OK)
      << archive_error_string(writer);
  const std::string labels = "cat\ndog\n";
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "model/labels.txt");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  // A tar header carries the file's size, so it must be set before the header is written.
  archive_entry_set_size(entry, static_cast<la_int64_t>(labels.size()));
  ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
  archive_write_data(writer, labels.data(), labels.size());
  archive_entry_free(entry);
  // Freeing the writer also closes it, which writes out the remaining compressed data; "used" is
  // final only after this.
  archive_write_free(writer);
  ASSERT_GT(used, 2u);
  EXPECT_EQ(static_cast<unsigned char>(tgz[0]), 0x1f);  // gzip's magic: zlib did the filter
  EXPECT_EQ(static_cast<unsigned char>(tgz[1]), 0x8b);

  archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  ASSERT_EQ(archive_read_open_memory(reader, tgz.data(), used), ARCHIVE_OK) << archive_error_string(reader);
  archive_entry* read_entry = nullptr;
  ASSERT_EQ(archive_read_next_header(reader, &read_entry), ARCHIVE_OK) << archive_error_string(reader);
  EXPECT_STREQ(archive_entry_pathname(read_entry), "model/labels.txt");
  // One byte more than expected, so that content longer than the 8 bytes written would show up as
  // a difference.
  std::string content(labels.size() + 1, '\0');
  const la_ssize_t got = archive_read_data(reader, content.data(), content.size());
  // A negative count reports an error and must be caught before the cast to an unsigned size.
  ASSERT_GE(got, 0) << archive_error_string(reader);
  content.resize(static_cast<size_t>(got));
  EXPECT_EQ(content, labels);
  archive_read_free(reader);
}

TEST(FormattingJsonAndThreads, WorkAsOnLinux) {
  // 99.25 is exact in binary, so one decimal is a true tie and rounds to the even digit, 99.2. The
  // 0.25 below gives 0.2 the same way.
  EXPECT_EQ(fmt::format("{2:.1f} {0} {1}", "a", 7, 99.25), "99.2 a 7");
  EXPECT_EQ(fmt::sprintf("%s %d %.1f", "b", 3, 0.25), "b 3 0.2");
  const auto json = nlohmann::ordered_json::parse(R"({"z": 1, "a": 2.5})");
  // ordered_json keeps the order of insertion; the default json type would sort "a" before "z".
  EXPECT_EQ(json.dump(), R"({"z":1,"a":2.5})");
  EXPECT_TRUE(json["z"].is_number_integer());
  // launch::async forces a separate thread; the default policy may run the lambda inside get() on
  // this one.
  auto other = std::async(std::launch::async, [] { return std::this_thread::get_id(); });
  EXPECT_NE(other.get(), std::this_thread::get_id());
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("TensorFlow %s\n", TF_Version());
  // Flushed at once, so the line is not lost in the buffer if a test crashes the process.
  std::fflush(stdout);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
