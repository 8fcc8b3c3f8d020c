// TensorFlow event files, readable by TensorBoard: "events.out.tfevents.<time>.<host>",
// records (tf/records.h) each holding an Event, the first of them the file's version
// "brain.Event:2", then the graph once and summaries by step. The events are built
// here byte for byte as an Event message writes them, so a summary is parsed at most
// once for every file it goes to and the graph's bytes are not copied on their way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tf/messages_export.h"

namespace mlworker::tf {

// A serialized Summary read once for the event files it goes to: the bytes as they
// are, and without their histograms. The bytes must outlive it.
class MLWORKER_MESSAGES_EXPORT ParsedSummary {
 public:
  explicit ParsedSummary(const std::string& summary_bytes);
  ~ParsedSummary();
  ParsedSummary(const ParsedSummary&) = delete;
  ParsedSummary& operator=(const ParsedSummary&) = delete;

  // The summary's bytes, with or without its histograms; none when the bytes are not
  // a Summary. Parsed at the first call.
  const std::string* bytes(bool with_histograms) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An event file in `dir` (created with parents). `dir` must remain while the writer is
// open. Without histograms, a summary keeps its other values; one left with none is
// not written.
class MLWORKER_MESSAGES_EXPORT EventFileWriter {
 public:
  explicit EventFileWriter(const std::string& dir);
  ~EventFileWriter();
  EventFileWriter(const EventFileWriter&) = delete;
  EventFileWriter& operator=(const EventFileWriter&) = delete;

  void add_graph(const std::string& graph_def_bytes);
  void add_summary(const std::string& summary_bytes, std::int64_t step, bool with_histograms = true);
  void add_summary(const ParsedSummary& summary, std::int64_t step, bool with_histograms = true);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A serialized Event of `wall_time` and `step` that holds `bytes` in its length-delimited
// field `field` (graph_def 4, summary 5), byte for byte what an Event message writes.
MLWORKER_MESSAGES_EXPORT std::string event_bytes(double wall_time, std::int64_t step, int field,
                                                 const std::string& bytes);

}  // namespace mlworker::tf
