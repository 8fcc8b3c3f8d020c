#include "host/job_control.h"

#include "common/failure.h"
#include "common/json_file.h"
#include "common/json_members.h"
#include "host/http_client.h"

namespace mlworker {
namespace {

std::string url_text(const Json& url, const std::string& name) {
  if (!url.is_string()) throw wrong_type(name, "be a URL string", url);
  refuse_nul_in_path(url.get_ref<const std::string&>(), name);
  return url.get<std::string>();
}

// Python's str() of a scalar form value, as a form encoder would send it.
std::string form_value_text(const std::string& name, const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_number()) return to_json_text(value);
  throw wrong_type("job_control.write.parameters." + name, "be a string", value);
}

}  // namespace

JobControl::JobControl(const Json& job_control_parameters, const TransferLimits& limits)
    : http_(std::make_unique<HttpClient>(limits)) {
  if (job_control_parameters.is_null()) return;
  if (!job_control_parameters.is_object()) {
    throw wrong_type("The request's job_control", "be an object or null", job_control_parameters);
  }
  read_url_ = require_member(job_control_parameters, "read", "job_control");
  const Json& write = require_member(job_control_parameters, "write", "job_control");
  write_url_ = require_member(write, "url", "job_control.write");
  write_parameters_ = require_member(write, "parameters", "job_control.write");
}

JobControl::~JobControl() = default;

void JobControl::scale_progress(double low, double high) {
  low_ = low;
  high_ = high;
}

bool JobControl::is_canceled() {
  if (read_url_.is_null()) return false;
  const std::string url = url_text(read_url_, "job_control.read");
  return parse_cancellation_answer(http_->get_body(url), "The cancellation answer of " + url);
}

void JobControl::stop_if_canceled() {
  if (is_canceled()) throw JobCanceledException();
}

void JobControl::update(double progress, const std::string& message, bool completed, bool error) {
  // The order of evaluation is part of the protocol: in the window 1-25, progress
  // 100 * 10 / 12 must report 21.0, which another order turns into 20.999999999999996.
  const double span = high_ - low_;
  const double product = progress * span;
  last_progress_ = low_ + product / 100.0;
  last_message_ = message;
  is_completed_ = completed;
  is_error_ = error;
  send_report();
}

void JobControl::update_message(const std::string& message) {
  last_message_ = message;
  send_report();
}

void JobControl::complete() {
  is_completed_ = true;
  last_progress_ = 100;
  send_report();
}

std::string JobControl::report_value() const {
  Json value = Json::object();
  value["progress"] = last_progress_;
  value["message"] = last_message_;
  value["completed"] = is_completed_;
  value["error"] = is_error_;
  return to_json_text(value);
}

void JobControl::send_report() {
  if (write_url_.is_null()) return;
  const std::string url = url_text(write_url_, "job_control.write.url");
  if (!write_parameters_.is_object()) {
    throw wrong_type("job_control.write.parameters", "be an object to send a report", write_parameters_);
  }
  // `value` takes the place of a parameter of that name, else goes last; fields whose
  // value is null are left out.
  Json fields = write_parameters_;
  fields["value"] = report_value();
  FormFields form;
  for (const auto& [name, value] : fields.items()) {
    if (!value.is_null()) form.emplace_back(name, form_value_text(name, value));
  }
  http_->post_form(url, form);
}

void run_job_bracket(JobControl& job_control, const std::function<void()>& body, const std::function<void()>& cleanup) {
  try {
    try {
      body();
    } catch (const std::exception& failure) {
      job_control.update(100, failure.what(), true, true);
      throw;
    }
  } catch (...) {
    job_control.complete();
    if (cleanup) cleanup();
    throw;
  }
  job_control.complete();
  if (cleanup) cleanup();
}

bool parse_cancellation_answer(const std::string& answer, const std::string& what) {
  const Json parsed = parse_json_text(answer, what);
  const Json& value = require_member(parsed, "value", what);
  if (!value.is_string()) throw wrong_type(what, "hold a string in 'value'", value);
  const Json state = parse_json_text(value.get<std::string>(), what + " (its 'value')");
  if (!state.is_object()) throw WorkerError(what + " must hold a JSON object in 'value'");
  const auto cancel = state.find("cancel");
  return cancel != state.end() && json_truth(*cancel);
}

}  // namespace mlworker
