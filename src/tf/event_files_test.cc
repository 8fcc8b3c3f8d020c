#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/failure.h"
#include "common/files.h"
#include "support/temp_dir.h"
#include "tf/event_files.h"
#include "tf/proto/event.pb.h"
#include "tf/proto/summary.pb.h"
#include "tf/records.h"

namespace mlworker::tf {
namespace {

using mlworker::testing::TempDir;
using ::testing::SizeIs;

std::string summary_with(const std::string& tag, float value) {
  tfproto::Summary summary;
  auto* entry = summary.add_value();
  entry->set_tag(tag);
  entry->set_simple_value(value);
  return summary.SerializeAsString();
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// Every event in the file, read as TensorBoard reads it: length-prefixed, checksummed records.
std::vector<tfproto::Event> read_events(const std::string& path) {
  std::vector<tfproto::Event> events;
  for (const std::string& record : records_in(read_file_bytes(path), path)) {
    tfproto::Event event;
    if (!event.ParseFromString(record)) throw WorkerError("a record is not an Event");
    events.push_back(event);
  }
  return events;
}

TEST(EventFileWriter, WritesTheGraphThenSummariesByStepAsTheyCome) {
  TempDir temp;
  const std::string dir = temp / "retrain_logs/train";  // parents created
  EventFileWriter writer(dir);
  const auto files = files_in(dir);
  ASSERT_THAT(files, SizeIs(1));
  // The time in whole seconds, ten digits, then the host: the form TensorBoard looks for.
  const std::string name = files[0].filename().string();
  // std::regex, not MatchesRegex: GoogleTest's own simple expressions on Windows have no
  // brackets or counts.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(events\.out\.tfevents\.[0-9]{10}\..+)"))) << name;
  const std::string path = files[0].string();

  writer.add_graph("graph bytes");
  writer.add_summary(summary_with("cross_entropy_1", 0.5f), 3);
  // Each event is on disk as soon as it is added.
  ASSERT_THAT(read_events(path), SizeIs(3));
  writer.add_summary(summary_with("accuracy_1", 0.75f), 7);

  const std::vector<tfproto::Event> events = read_events(path);
  ASSERT_THAT(events, SizeIs(4));
  EXPECT_EQ(events[0].file_version(), "brain.Event:2");
  EXPECT_EQ(std::to_string(static_cast<std::int64_t>(events[0].wall_time())), name.substr(20, 10));
  EXPECT_EQ(events[1].graph_def(), "graph bytes");
  EXPECT_EQ(events[2].step(), 3);
  ASSERT_EQ(events[2].summary().value_size(), 1);
  EXPECT_EQ(events[2].summary().value(0).tag(), "cross_entropy_1");
  EXPECT_EQ(events[2].summary().value(0).simple_value(), 0.5f);
  EXPECT_EQ(events[3].step(), 7);
  EXPECT_EQ(events[3].summary().value(0).tag(), "accuracy_1");
  EXPECT_GT(events[3].wall_time(), 1.5e9);  // seconds since 1970, after 2017
}

TEST(EventFileWriter, WithoutHistogramsKeepsTheOtherValuesAndSkipsASummaryLeftEmpty) {
  TempDir temp;
  const std::string dir = temp / "kept";
  EventFileWriter writer(dir);
  tfproto::Summary summary;
  summary.add_value()->set_tag("weights");
  summary.mutable_value(0)->mutable_histo()->add_bucket(3);
  summary.add_value()->set_tag("accuracy_1");
  summary.mutable_value(1)->set_simple_value(0.25f);
  summary.add_value()->set_tag("biases");
  summary.mutable_value(2)->mutable_histo()->add_bucket(1);
  tfproto::Summary histograms_only;
  *histograms_only.add_value() = summary.value(0);

  writer.add_summary(summary.SerializeAsString(), 1, false);
  writer.add_summary(histograms_only.SerializeAsString(), 2, false);
  writer.add_summary(summary.SerializeAsString(), 3, true);

  const std::vector<tfproto::Event> events = read_events(files_in(dir).at(0).string());
  ASSERT_THAT(events, SizeIs(3));  // the version, step 1, step 3
  EXPECT_EQ(events[1].step(), 1);
  ASSERT_EQ(events[1].summary().value_size(), 1);
  EXPECT_EQ(events[1].summary().value(0).tag(), "accuracy_1");
  EXPECT_EQ(events[2].step(), 3);
  EXPECT_EQ(events[2].summary().SerializeAsString(), summary.SerializeAsString());
}

// The events are built without the Event message; they must be its bytes.
TEST(EventFileWriter, BuildsTheBytesOfAnEventMessage) {
  const std::string summary = summary_with("accuracy_1", 0.75f);
  struct Case {
    double wall_time;
    std::int64_t step;
    bool graph;
  };
  const Case cases[] = {
      {1.7e9 + 0.25, 0, true},
      {1.7e9, 0, false},
      {1.7e9, 1, false},
      {1.7e9, 3999, false},
      {1.7e9, std::int64_t{1} << 40, false},
      {1.7e9, -1, false},
      {0.0, 5, false},
      {-0.0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wall_time << " " << c.step << " " << c.graph);
    tfproto::Event event;
    event.set_wall_time(c.wall_time);
    event.set_step(c.step);
    if (c.graph) {
      event.set_graph_def(std::string(300, '\x07'));  // a length of two varint bytes
    } else {
      ASSERT_TRUE(event.mutable_summary()->ParseFromString(summary));
    }
    const std::string built = c.graph ? event_bytes(c.wall_time, c.step, 4, std::string(300, '\x07'))
                                      : event_bytes(c.wall_time, c.step, 5, summary);
    EXPECT_EQ(built, event.SerializeAsString());
  }
}

TEST(EventFileWriter, ASummaryIsReadOnceForBothItsFiles) {
  tfproto::Summary summary;
  summary.add_value()->set_tag("weights");
  summary.mutable_value(0)->mutable_histo()->add_bucket(3);
  summary.add_value()->set_tag("accuracy_1");
  summary.mutable_value(1)->set_simple_value(0.25f);
  const std::string bytes = summary.SerializeAsString();
  const ParsedSummary parsed(bytes);
  EXPECT_EQ(parsed.bytes(true), &bytes) << "the bytes as they came, not written again";
  tfproto::Summary without;
  ASSERT_TRUE(without.ParseFromString(*parsed.bytes(false)));
  ASSERT_EQ(without.value_size(), 1);
  EXPECT_EQ(without.value(0).tag(), "accuracy_1");

  const std::string scalars = summary_with("accuracy_1", 0.5f);
  const ParsedSummary only_scalars(scalars);
  EXPECT_EQ(only_scalars.bytes(false), &scalars) << "nothing to leave out";
  EXPECT_EQ(ParsedSummary("\xff\xff not a summary").bytes(true), nullptr);
}

TEST(EventFileWriter, RefusesBytesThatAreNotASummary) {
  TempDir temp;
  EventFileWriter writer(temp / "logs");
  EXPECT_THROW(writer.add_summary("\xff\xff not a summary", 1), WorkerError);
}

TEST(EventFileWriter, ADirectoryThatCannotBeMadeIsAWorkerError) {
  TempDir temp;
  const std::string file = temp / "a_file";
  { std::ofstream(file) << "x"; }
  EXPECT_THROW(EventFileWriter(file + "/logs"), WorkerError);
}

}  // namespace
}  // namespace mlworker::tf
