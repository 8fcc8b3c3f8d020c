// The retrain job's request, read member by member: each accessor reads its member when
// a step first asks for it, so that a member missing or of the wrong kind fails at that
// step, as the host expects to see it, with a text naming the member. Nothing is read
// when the request is made, and nothing read is kept: an accessor asked twice checks
// twice.
//
// The steps take the values the accessors give, never the request's JSON.
#pragma once

#include <optional>
#include <string>

#include "common/json_text.h"
#include "retrain/image_sets.h"

namespace mlworker::retrain {

class TrainingSettings;

class RetrainRequest {
 public:
  // `request` is the request file's JSON object (host/request.h).
  explicit RetrainRequest(Json request) : request_(std::move(request)) {}

  // The defaults with the request's `flags` laid over them (flags.h); null or any other
  // non-object is a WorkerError.
  TrainingSettings settings() const;

  // Required strings that become paths or URLs: a NUL character in one is refused too.
  std::string bin_dir() const;
  std::string work_dir() const;
  std::string user_data_dir() const;
  // The name of the user model's directory below <user_data_dir>/models/user/.
  std::string model_dir() const;
  std::string base_url() const;

  // The `job_control` member, or null when the host sent none (host/job_control.h).
  const Json& job_control() const;

  // `sets`, an object of label names to lists of image identifiers, or a WorkerError
  // naming what is not.
  ImageSets sets() const;
  // `sets` when it is an object, or nullptr: for the checks at the start of a run, which
  // leave a `sets` missing or of another kind to fail where sets() is read.
  const Json* sets_if_object() const;

  // `model_name` when the request has one; one that is not a string is a WorkerError.
  std::optional<std::string> model_name_if_given() const;
  // `model_name`, required.
  std::string model_name() const;

 private:
  Json request_;
};

}  // namespace mlworker::retrain
