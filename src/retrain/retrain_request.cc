#include "retrain/retrain_request.h"

#include "common/json_members.h"
#include "host/request.h"
#include "retrain/flags.h"

namespace mlworker::retrain {

TrainingSettings RetrainRequest::settings() const {
  TrainingSettings settings;
  const Json* flags = optional_member(request_, "flags");
  if (flags == nullptr) return settings;
  if (flags->is_null()) {
    throw WorkerError("The request's member 'flags' is null; it must be an object of training settings");
  }
  if (!flags->is_object()) {
    throw wrong_type("The request's member 'flags'", "be an object of training settings", *flags);
  }
  settings.update(*flags);
  return settings;
}

std::string RetrainRequest::bin_dir() const { return request_path(request_, "bin_dir"); }
std::string RetrainRequest::work_dir() const { return request_path(request_, "work_dir"); }
std::string RetrainRequest::user_data_dir() const { return request_path(request_, "user_data_dir"); }
std::string RetrainRequest::model_dir() const { return request_path(request_, "model_dir"); }
std::string RetrainRequest::base_url() const { return request_path(request_, "baseUrl"); }

const Json& RetrainRequest::job_control() const {
  static const Json none;
  const Json* member = optional_member(request_, "job_control");
  return member == nullptr ? none : *member;
}

ImageSets RetrainRequest::sets() const { return ImageSets(request_member(request_, "sets")); }

const Json* RetrainRequest::sets_if_object() const {
  const Json* sets = optional_member(request_, "sets");
  return sets != nullptr && sets->is_object() ? sets : nullptr;
}

std::optional<std::string> RetrainRequest::model_name_if_given() const {
  const Json* member = optional_member(request_, "model_name");
  if (member == nullptr) return std::nullopt;
  if (!member->is_string()) throw wrong_type("The request's 'model_name'", "be a string", *member);
  return member->get<std::string>();
}

std::string RetrainRequest::model_name() const { return request_string(request_, "model_name"); }

}  // namespace mlworker::retrain
