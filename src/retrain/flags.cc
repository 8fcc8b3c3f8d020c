#include "retrain/flags.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/json_file.h"
#include "common/json_members.h"
#include "common/json_object_builder.h"
#include "host/request.h"
#include "host/user_model.h"
#include "retrain/model_catalogue.h"

namespace mlworker::retrain {

bool is_multiple_of(std::int64_t i, const Number& interval, const std::string& setting) {
  if (interval.real == 0.0) {
    throw WorkerError(fmt::format("The setting '{}' is {}: step {} cannot be taken modulo zero", setting,
                                  interval.is_integer ? "0" : format_real(interval.real), i));
  }
  if (interval.is_integer) return i % interval.integer == 0;
  return std::fmod(static_cast<double>(i), interval.real) == 0.0;
}

namespace {

bool equals_zero(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    default: return false;
  }
}

}  // namespace

bool asks_for_distortions(const Json& flip_left_right, const Json& random_crop, const Json& random_scale,
                          const Json& random_brightness) {
  return json_truth(flip_left_right) || !equals_zero(random_crop) || !equals_zero(random_scale) ||
         !equals_zero(random_brightness);
}

TrainingSettings::TrainingSettings() : settings_(Json::object()) {
  settings_["how_many_training_steps"] = 4000;
  settings_["intermediate_store_frequency"] = 0;
  settings_["learning_rate"] = 0.01;
  settings_["testing_percentage"] = 10;
  settings_["validation_percentage"] = 10;
  settings_["eval_step_interval"] = 10;
  settings_["train_batch_size"] = 100;
  settings_["test_batch_size"] = -1;
  settings_["validation_batch_size"] = 100;
  settings_["print_misclassified_test_images"] = false;
  settings_["flip_left_right"] = false;
  settings_["random_crop"] = 0;
  settings_["random_scale"] = 0;
  settings_["random_brightness"] = 0;
  settings_["architecture"] = "inception_v3";
  settings_["final_tensor_name"] = "final_result";
  settings_["model_server_url"] = kDefaultModelServerUrl;
}

void TrainingSettings::update(const Json& d) {
  if (!d.is_object()) {
    throw wrong_type("The training settings", "be a JSON object", d);
  }
  // Through an index: a request may carry any number of settings.
  JsonObjectBuilder settings(std::move(settings_));
  for (const auto& [name, value] : d.items()) settings[name] = value;
  settings_ = settings.take();
}

void TrainingSettings::assign_derived_settings(const std::string& work_dir, const std::string& user_model_dir,
                                               const std::string& user_data_dir) {
  settings_["image_dir"] = path_join(work_dir, "images");
  settings_["output_graph"] = path_join(user_model_dir, kModelGraphFile);
  settings_["output_labels"] = path_join(user_model_dir, kLabelsFile);
  settings_["output_model"] = path_join(user_model_dir, kModelJsonFile);
  settings_["summaries_dir"] = path_join(work_dir, "summaries");
  settings_["temp_dir"] = path_join(work_dir, "temp");
  settings_["intermediate_output_graphs_dir"] = path_join(work_dir, "intermediate");
  settings_["model_dir"] = path_join(user_data_dir, "models");
  settings_["bottleneck_dir"] = path_join(work_dir, "bottleneck");
}

const Json& TrainingSettings::value(const std::string& name) const {
  const auto it = settings_.find(name);
  if (it == settings_.end()) throw WorkerError(fmt::format("There is no training setting named '{}'", name));
  return *it;
}

Number TrainingSettings::number(const std::string& name) const {
  const Json& v = value(name);
  Number n;
  switch (v.type()) {
    case Json::value_t::boolean: n.integer = v.get<bool>() ? 1 : 0; break;
    case Json::value_t::number_integer: n.integer = v.get<std::int64_t>(); break;
    case Json::value_t::number_unsigned:
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw WorkerError(fmt::format("The training setting '{}' is too large: {}", name, to_json_text(v)));
      }
      n.integer = v.get<std::int64_t>();
      break;
    case Json::value_t::number_float:
      n.is_integer = false;
      n.real = v.get<double>();
      return n;
    default:
      throw WorkerError(fmt::format("The training setting '{}' must be a number, not {}", name, to_json_text(v)));
  }
  n.real = static_cast<double>(n.integer);
  return n;
}

std::int64_t TrainingSettings::count(const std::string& name) const {
  const Number n = number(name);
  if (!n.is_integer) {
    throw WorkerError(fmt::format("The training setting '{}' is a count and must be a JSON integer, not {}", name,
                                  to_json_text(value(name))));
  }
  return n.integer;
}

BatchSize TrainingSettings::batch_size(const std::string& name) const {
  const Number n = number(name);
  if (n.real < 0) return BatchSize{true, 0};
  return BatchSize{false, count(name)};
}

bool TrainingSettings::truth(const std::string& name) const { return json_truth(value(name)); }

bool TrainingSettings::distort_images() const {
  return asks_for_distortions(value("flip_left_right"), value("random_crop"), value("random_scale"),
                              value("random_brightness"));
}

std::string TrainingSettings::text(const std::string& name) const {
  const Json& v = value(name);
  if (!v.is_string()) {
    throw WorkerError(fmt::format("The training setting '{}' must be a string, not {}", name, to_json_text(v)));
  }
  return v.get<std::string>();
}

std::string TrainingSettings::path_text(const std::string& name) const {
  std::string path = text(name);
  refuse_nul_in_path(path, fmt::format("The training setting '{}'", name));
  return path;
}

bool keeps_training_curves(const TrainingSettings& settings, Console& console) {
  const Json* member = optional_member(settings.settings(), "keep_training_curves");
  if (member == nullptr) return true;
  if (member->is_boolean()) return member->get<bool>();
  console.warning(
      fmt::format("The flag 'keep_training_curves' must be true or false, not {}; keeping the training "
                  "curves",
                  shortened_json_text(*member)));
  return true;
}

}  // namespace mlworker::retrain
