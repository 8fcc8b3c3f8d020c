/*
 * Reads the request's members while the object is constructed and keeps each outcome, value or
 * failure, in a ReadValue, so that construction gets through a bad member and the accessor raises
 * its failure later. The helpers here do the checking and throw; ReadValue::of runs them.
 */
#include "retrain/retrain_request.h"

#include "common/json_members.h"
#include "host/request.h"

namespace mlworker::retrain {
namespace {

// Absent flags leave the defaults, while an explicit null is refused with a text of its own, so
// the two cases must stay apart.
TrainingSettings settings_of(const Json& request) {
  TrainingSettings settings;
  const Json* flags = optional_member(request, "flags");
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

std::optional<std::string> optional_string(const Json& request, const std::string& name) {
  const Json* member = optional_member(request, name);
  if (member == nullptr) return std::nullopt;
  if (!member->is_string()) throw wrong_type("The request's '" + name + "'", "be a string", *member);
  return member->get<std::string>();
}

ReadValue<std::string> path_member(const Json& request, const char* name) {
  return ReadValue<std::string>::of([&] { return request_path(request, name); });
}

}  // namespace

// The members are initialised in the order the header declares them: request_ has to stay first,
// because the others read from it.
RetrainRequest::RetrainRequest(Json request)
    : request_(std::move(request)),
      settings_(ReadValue<TrainingSettings>::of([&] { return settings_of(request_); })),
      bin_dir_(path_member(request_, "bin_dir")),
      work_dir_(path_member(request_, "work_dir")),
      user_data_dir_(path_member(request_, "user_data_dir")),
      model_dir_(path_member(request_, "model_dir")),
      base_url_(path_member(request_, "baseUrl")),
      sets_(ReadValue<ImageSets>::of([&] { return ImageSets(request_member(request_, "sets")); })),
      model_name_if_given_(
          ReadValue<std::optional<std::string>>::of([&] { return optional_string(request_, "model_name"); })),
      model_name_(ReadValue<std::string>::of([&] { return request_string(request_, "model_name"); })) {
  // Without the member, job_control_ stays the null it was made with.
  if (const Json* member = optional_member(request_, "job_control")) job_control_ = *member;
  const Json* sets = optional_member(request_, "sets");
  // Points into request_, so it is valid only as long as this object.
  if (sets != nullptr && sets->is_object()) sets_if_object_ = sets;
}

}  // namespace mlworker::retrain
