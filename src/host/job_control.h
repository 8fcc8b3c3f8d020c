// JobControl: the job's line to the host. It reports progress, a message, completion
// and errors by form POST to the host's write URL, and asks the read URL whether the
// job was cancelled. Progress can be mapped into a window of the overall 0-100 scale,
// so that each phase of a job reports its own 0-100.
//
// A null job_control turns all of it off: nothing is sent, nothing is ever cancelled.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "host/http_client.h"

namespace mlworker {

class JobControl {
 public:
  // From the request's job_control member (null when the request has none). A
  // non-null value must carry read, write, write.url and write.parameters. Reports and
  // the cancellation read end within `limits` when the host stops answering.
  explicit JobControl(const Json& job_control_parameters, const TransferLimits& limits = TransferLimits());
  ~JobControl();

  // The window of the overall scale that the next phase reports in: its progress p is
  // reported as low + p x (high - low) / 100.
  void scale_progress(double low, double high);
  bool is_canceled();
  // Throws JobCanceledException when the host cancelled the job.
  void stop_if_canceled();
  void update(double progress, const std::string& message = "", bool completed = false, bool error = false);
  void update_message(const std::string& message);
  void complete();

  // The JSON text of the report's value field, as it would be sent now.
  std::string report_value() const;

  const Json& last_progress() const { return last_progress_; }
  const std::string& last_message() const { return last_message_; }
  bool is_completed() const { return is_completed_; }
  bool is_error() const { return is_error_; }

 private:
  void send_report();

  Json read_url_;          // null: never cancelled
  Json write_url_;         // null: nothing sent
  Json write_parameters_;  // form fields, in order
  double low_ = 0;
  double high_ = 100;
  Json last_progress_ = 0;
  std::string last_message_;
  bool is_completed_ = false;
  bool is_error_ = false;
  std::unique_ptr<HttpClient> http_;
};

// Runs a job's body in the bracket every job shares. On an ordinary failure the host
// gets an error report with the failure's text before the failure goes on outward; on
// every way out (return, failure, cancellation) complete() is sent and then `cleanup`
// runs. A failing report replaces the failure it was reporting; when complete() fails,
// `cleanup` does not run.
void run_job_bracket(JobControl& job_control, const std::function<void()>& body,
                     const std::function<void()>& cleanup = nullptr);

// Whether the host's answer to the cancellation question says the job was cancelled.
// The answer is a JSON object whose member 'value' is a string holding a JSON object;
// the job is cancelled when that object's 'cancel' member is true by the JSON truth
// rule. Anything else is a WorkerError whose text begins with `what`.
bool parse_cancellation_answer(const std::string& answer, const std::string& what);

}  // namespace mlworker
