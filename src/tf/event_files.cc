#include "tf/event_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/file_descriptor.h"
#include "common/file_error.h"
#include "common/files.h"
#include "platform/files.h"
#include "platform/process.h"
#include "tf/proto/event.pb.h"
#include "tf/proto/summary.pb.h"
#include "tf/records.h"

namespace mlworker::tf {
namespace {

using tfproto::Event;

// Event fields, written as an Event message writes them: in field order, a zero scalar
// left out. Building the bytes here saves parsing a summary only to write it again, and
// copying the graph's bytes twice more on their way.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::string event_head(double wall_time, std::int64_t step) {
  std::string head;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &wall_time, sizeof bits);
  if (bits != 0) {
    head.push_back(static_cast<char>(Event::kWallTimeFieldNumber << 3 | 1));  // 64-bit
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>(bits >> (8 * i)));
  }
  if (step != 0) {
    head.push_back(static_cast<char>(Event::kStepFieldNumber << 3));  // varint
    put_varint(head, static_cast<std::uint64_t>(step));
  }
  return head;
}

void put_bytes_field(std::string& out, int field, const std::string& bytes) {
  out.push_back(static_cast<char>(field << 3 | 2));  // length-delimited
  put_varint(out, bytes.size());
  out += bytes;
}

double now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()) / 1e6;
}

}  // namespace

std::string event_bytes(double wall_time, std::int64_t step, int field, const std::string& bytes) {
  std::string event = event_head(wall_time, step);
  event.reserve(event.size() + 11 + bytes.size());
  put_bytes_field(event, field, bytes);
  return event;
}

struct EventFileWriter::State {
  std::string dir;
  std::string path;
  FileDescriptor file;

  // Written through at once, so that TensorBoard follows a run as it trains and a run
  // that ends in a failure keeps what it wrote.
  void write(const std::string& event) {
    if (!write_all(file.get(), record_of(event))) throw_file_error("write the event file in", dir, errno);
  }
};

EventFileWriter::EventFileWriter(const std::string& dir) : state_(std::make_unique<State>()) {
  ensure_dir_exists(dir);
  state_->dir = dir;
  // The name TensorBoard looks for, with the time in whole seconds, as TensorFlow writes it.
  const double now = now_seconds();
  state_->path = path_join(dir, fmt::format("events.out.tfevents.{:010d}.{}", static_cast<std::int64_t>(now),
                                            platform::host_name().value_or("localhost")));
  state_->file = FileDescriptor(platform::open_at(platform::kCurrentDirectory, state_->path.c_str(),
                                                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!state_->file.is_open()) throw_file_error("create an event file in", state_->dir, errno);
  Event version;
  version.set_wall_time(now);
  version.set_file_version("brain.Event:2");
  state_->write(version.SerializeAsString());
}

EventFileWriter::~EventFileWriter() = default;

void EventFileWriter::add_graph(const std::string& graph_def_bytes) {
  state_->write(event_bytes(now_seconds(), 0, Event::kGraphDefFieldNumber, graph_def_bytes));
}

void EventFileWriter::add_summary(const std::string& summary_bytes, std::int64_t step, bool with_histograms) {
  add_summary(ParsedSummary(summary_bytes), step, with_histograms);
}

void EventFileWriter::add_summary(const ParsedSummary& summary, std::int64_t step, bool with_histograms) {
  const std::string* bytes = summary.bytes(with_histograms);
  if (bytes == nullptr) {
    throw WorkerError("Cannot write a summary to the event file in " + state_->dir + ": the bytes are not a Summary");
  }
  // A summary of nothing but histograms, written without them, is left out.
  if (!with_histograms && bytes->empty() && !summary.bytes(true)->empty()) return;
  state_->write(event_bytes(now_seconds(), step, Event::kSummaryFieldNumber, *bytes));
}

struct ParsedSummary::State {
  const std::string& bytes;
  bool parsed = false;
  bool valid = false;
  std::optional<std::string> without_histograms;  // when it has histograms
};

ParsedSummary::ParsedSummary(const std::string& summary_bytes)
    : state_(new State{summary_bytes, false, false, std::nullopt}) {}
ParsedSummary::~ParsedSummary() = default;

const std::string* ParsedSummary::bytes(bool with_histograms) const {
  State& s = *state_;
  if (!s.parsed) {
    s.parsed = true;
    tfproto::Summary summary;
    s.valid = summary.ParseFromString(s.bytes);
    auto& values = *summary.mutable_value();
    const int count = values.size();
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](const tfproto::Summary::Value& value) { return value.has_histo(); }),
                 values.end());
    if (s.valid && values.size() != count) s.without_histograms = summary.SerializeAsString();
  }
  if (!s.valid) return nullptr;
  return with_histograms || !s.without_histograms ? &s.bytes : &*s.without_histograms;
}

}  // namespace mlworker::tf
