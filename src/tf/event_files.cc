#include <algorithm>
#include <memory>

#include "common/failure.h"
#include "common/files.h"
#include "tensorflow/core/framework/summary.pb.h"
#include "tensorflow/core/platform/env.h"
#include "tensorflow/core/util/event.pb.h"
#include "tensorflow/core/util/events_writer.h"
#include "tf/retrain_session.h"
#include "tf/status.h"

namespace mlworker::tf {

struct EventFileWriter::State {
  std::string dir;
  std::unique_ptr<tensorflow::EventsWriter> writer;

  // Written through at once, so that TensorBoard follows a run as it trains and a run
  // that ends in a failure keeps what it wrote.
  void write(tensorflow::Event& event) {
    event.set_wall_time(static_cast<double>(tensorflow::Env::Default()->NowMicros()) / 1e6);
    writer->WriteEvent(event);
    check_status(writer->Flush(), "Cannot write the event file in " + dir);
  }
};

EventFileWriter::EventFileWriter(const std::string& dir) : state_(std::make_unique<State>()) {
  ensure_dir_exists(dir);
  state_->dir = dir;
  // The library names the file "events.out.tfevents.<time>.<host>", the form TensorBoard looks for.
  state_->writer = std::make_unique<tensorflow::EventsWriter>(path_join(dir, "events"));
  check_status(state_->writer->Init(), "Cannot create an event file in " + dir);
}

EventFileWriter::~EventFileWriter() = default;

void EventFileWriter::add_graph(const std::string& graph_def_bytes) {
  tensorflow::Event event;
  event.set_graph_def(graph_def_bytes);
  state_->write(event);
}

void EventFileWriter::add_summary(const std::string& summary_bytes, std::int64_t step, bool with_histograms) {
  tensorflow::Event event;
  if (!event.mutable_summary()->ParseFromString(summary_bytes)) {
    throw WorkerError("Cannot write a summary to the event file in " + state_->dir + ": the bytes are not a Summary");
  }
  if (!with_histograms) {
    auto& values = *event.mutable_summary()->mutable_value();
    const int count = values.size();
    values.erase(std::remove_if(values.begin(), values.end(),
                                [](const tensorflow::Summary::Value& value) { return value.has_histo(); }),
                 values.end());
    if (values.empty() && count > 0) return;
  }
  event.set_step(step);
  state_->write(event);
}

}  // namespace mlworker::tf
