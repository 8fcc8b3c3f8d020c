// The retrain job's request, read once when it is made: each member holds its value or
// the failure that reading it raised, and an accessor raises that failure when a step
// first asks for the member, so that a member missing or of the wrong kind fails at that
// step, as the host expects to see it, with a text naming the member.
//
// The steps take the values the accessors give, never the request's JSON.
#pragma once

#include <optional>
#include <string>

#include "common/json_text.h"
#include "common/read_value.h"
#include "retrain/flags.h"
#include "retrain/image_sets.h"

namespace mlworker::retrain {

class RetrainRequest {
 public:
  // `request` is the request file's JSON object (host/request.h).
  explicit RetrainRequest(Json request);
  // The image sets refer into the request's JSON, which stays where it is.
  RetrainRequest(const RetrainRequest&) = delete;
  RetrainRequest& operator=(const RetrainRequest&) = delete;

  // The defaults with the request's `flags` laid over them (flags.h); null or any other
  // non-object is a WorkerError.
  const TrainingSettings& settings() const { return settings_.get(); }

  // Required strings that become paths or URLs: a NUL character in one is refused too.
  const std::string& bin_dir() const { return bin_dir_.get(); }
  const std::string& work_dir() const { return work_dir_.get(); }
  const std::string& user_data_dir() const { return user_data_dir_.get(); }
  // The name of the user model's directory below <user_data_dir>/models/user/.
  const std::string& model_dir() const { return model_dir_.get(); }
  const std::string& base_url() const { return base_url_.get(); }

  // The `job_control` member, or null when the host sent none (host/job_control.h).
  const Json& job_control() const { return job_control_; }

  // `sets`, an object of label names to lists of image identifiers, or a WorkerError
  // naming what is not.
  const ImageSets& sets() const { return sets_.get(); }
  // `sets` when it is an object, or nullptr: for the checks at the start of a run, which
  // leave a `sets` missing or of another kind to fail where sets() is read.
  const Json* sets_if_object() const { return sets_if_object_; }

  // `model_name` when the request has one; one that is not a string is a WorkerError.
  const std::optional<std::string>& model_name_if_given() const { return model_name_if_given_.get(); }
  // `model_name`, required.
  const std::string& model_name() const { return model_name_.get(); }

 private:
  Json request_;
  ReadValue<TrainingSettings> settings_;
  ReadValue<std::string> bin_dir_;
  ReadValue<std::string> work_dir_;
  ReadValue<std::string> user_data_dir_;
  ReadValue<std::string> model_dir_;
  ReadValue<std::string> base_url_;
  Json job_control_;
  const Json* sets_if_object_ = nullptr;
  ReadValue<ImageSets> sets_;
  ReadValue<std::optional<std::string>> model_name_if_given_;
  ReadValue<std::string> model_name_;
};

}  // namespace mlworker::retrain
