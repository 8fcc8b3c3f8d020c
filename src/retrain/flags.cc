/*
 * Lays a request's settings over the defaults and turns them into typed values. The constructor
 * and update() both end in read(), which runs a small reader for each setting; read_setting()
 * wraps those that can fail, so one bad value does not stop the others from being read. The
 * getters then serve from read_ and do not look at the JSON again, so settings_ and read_ have to
 * change together.
 */
#include "retrain/flags.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "common/console.h"
#include "common/failure.h"
#include "common/json_file.h"
#include "common/json_members.h"
#include "common/json_object_builder.h"
#include "host/request.h"
#include "retrain/model_catalogue.h"

namespace mlworker::retrain {

// Tests `real` for zero whatever the kind, which relies on number() filling it for integers too.
bool is_multiple_of(std::int64_t i, const Number& interval, const std::string& setting) {
  if (interval.real == 0.0) {
    throw WorkerError(fmt::format("The setting '{}' is {}: step {} cannot be taken modulo zero", setting,
                                  interval.is_integer ? "0" : format_real(interval.real), i));
  }
  if (interval.is_integer) return i % interval.integer == 0;
  // fmod and Python's modulo can differ in the sign of a remainder but agree on when it is zero: 5
  // and 2.5 give 0, 6 and 2.5 give 1.
  return std::fmod(static_cast<double>(i), interval.real) == 0.0;
}

namespace {

// The JSON library keeps signed, unsigned and real numbers as separate types, so each needs its
// own case.
bool equals_zero(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return !value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return value.get<double>() == 0.0;
    default: return false;
  }
}

// Returns a reference into `settings`, valid while that object is unchanged. The names that read()
// asks for are there from default_settings(), and update() removes none.
const Json& setting_value(const Json& settings, const std::string& name) {
  const auto it = settings.find(name);
  if (it == settings.end()) throw WorkerError(fmt::format("There is no training setting named '{}'", name));
  return *it;
}

Number number(const Json& settings, const std::string& name) {
  const Json& v = setting_value(settings, name);
  Number n;
  switch (v.type()) {
    case Json::value_t::boolean: n.integer = v.get<bool>() ? 1 : 0; break;
    case Json::value_t::number_integer: n.integer = v.get<std::int64_t>(); break;
    case Json::value_t::number_unsigned:
      // Values above 9223372036854775807 would not survive the conversion to a signed integer.
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw WorkerError(fmt::format("The training setting '{}' is too large: {}", name, to_json_text(v)));
      }
      n.integer = v.get<std::int64_t>();
      break;
    case Json::value_t::number_float:
      n.is_integer = false;
      n.real = v.get<double>();
      // Returns early, because the line after the switch would overwrite `real` with the unset
      // integer.
      return n;
    default:
      throw WorkerError(fmt::format("The training setting '{}' must be a number, not {}", name, to_json_text(v)));
  }
  // Beyond 2^53 this may round, while `integer` stays exact.
  n.real = static_cast<double>(n.integer);
  return n;
}

std::int64_t count(const Json& settings, const std::string& name) {
  const Number n = number(settings, name);
  if (!n.is_integer) {
    throw WorkerError(fmt::format("The training setting '{}' is a count and must be a JSON integer, not {}", name,
                                  to_json_text(setting_value(settings, name))));
  }
  return n.integer;
}

BatchSize batch_size(const Json& settings, const std::string& name) {
  const Number n = number(settings, name);
  // The sign is tested before the kind, so -1 and -0.5 both mean every entry, while 2.5 goes on to
  // count() and is refused.
  if (n.real < 0) return BatchSize{true, 0};
  return BatchSize{false, count(settings, name)};
}

// Unlike batch_size() it does not throw: -1 gives -1.0, 100.5 stays 100.5 and a string gives
// nullopt.
std::optional<double> rows_asked(const Json& size) {
  if (size.is_boolean()) return size.get<bool>() ? 1.0 : 0.0;
  if (size.is_number()) return size.get<double>();
  return std::nullopt;
}

std::string text(const Json& settings, const std::string& name) {
  const Json& v = setting_value(settings, name);
  if (!v.is_string()) {
    throw WorkerError(fmt::format("The training setting '{}' must be a string, not {}", name, to_json_text(v)));
  }
  return v.get<std::string>();
}

// A text setting that becomes a path or a URL: a NUL character in it is refused too.
std::string path_text(const Json& settings, const std::string& name) {
  std::string path = text(settings, name);
  refuse_nul_in_path(path, fmt::format("The training setting '{}'", name));
  return path;
}

// The reader's return type picks the ReadValue, so one template serves the named functions and the
// lambdas in read().
template <typename Reader>
auto read_setting(Reader reader, const Json& settings, const char* name) {
  return ReadValue<decltype(reader(settings, name))>::of([&] { return reader(settings, name); });
}

}  // namespace

bool asks_for_distortions(const Json& flip_left_right, const Json& random_crop, const Json& random_scale,
                          const Json& random_brightness) {
  return json_truth(flip_left_right) || !equals_zero(random_crop) || !equals_zero(random_scale) ||
         !equals_zero(random_brightness);
}

namespace {

// The kind of number matters: how_many_training_steps has to be an integer here, or count() would
// refuse the default itself.
Json default_settings() {
  Json settings = Json::object();
  settings["how_many_training_steps"] = 4000;
  settings["intermediate_store_frequency"] = 0;
  settings["learning_rate"] = 0.01;
  settings["testing_percentage"] = 10;
  settings["validation_percentage"] = 10;
  settings["eval_step_interval"] = 10;
  settings["train_batch_size"] = 100;
  settings["test_batch_size"] = -1;
  settings["validation_batch_size"] = 100;
  settings["print_misclassified_test_images"] = false;
  settings["flip_left_right"] = false;
  settings["random_crop"] = 0;
  settings["random_scale"] = 0;
  settings["random_brightness"] = 0;
  settings["architecture"] = "inception_v3";
  settings["final_tensor_name"] = "final_result";
  settings["model_server_url"] = kDefaultModelServerUrl;
  return settings;
}

}  // namespace

// settings_ must stay declared before read_, since read() uses it during construction.
TrainingSettings::TrainingSettings() : settings_(default_settings()), read_(read()) {}

void TrainingSettings::update(const Json& d) {
  // Checked before settings_ is moved from, so a refused update leaves the settings as they were.
  if (!d.is_object()) {
    throw wrong_type("The training settings", "be a JSON object", d);
  }
  // Through an index: a request may carry any number of settings.
  JsonObjectBuilder settings(std::move(settings_));
  for (const auto& [name, value] : d.items()) settings[name] = value;
  settings_ = settings.take();
  // Without this the getters would go on giving the values from before the update.
  read_ = read();
}

// The values are matched to the fields of Read by position. Neighbours such as learning_rate and
// testing_percentage have the same type, so a swap would compile unnoticed.
TrainingSettings::Read TrainingSettings::read() const {
  const Json& s = settings_;
  const auto real = [](const Json& settings, const char* name) { return number(settings, name).real; };
  const auto truth = [](const Json& settings, const char* name) { return json_truth(setting_value(settings, name)); };
  return Read{read_setting(count, s, "how_many_training_steps"),
              read_setting(number, s, "intermediate_store_frequency"),
              read_setting(real, s, "learning_rate"),
              read_setting(real, s, "testing_percentage"),
              read_setting(real, s, "validation_percentage"),
              read_setting(number, s, "eval_step_interval"),
              read_setting(batch_size, s, "train_batch_size"),
              read_setting(batch_size, s, "test_batch_size"),
              read_setting(batch_size, s, "validation_batch_size"),
              rows_asked(setting_value(s, "train_batch_size")),
              truth(s, "print_misclassified_test_images"),
              truth(s, "flip_left_right"),
              asks_for_distortions(setting_value(s, "flip_left_right"), setting_value(s, "random_crop"),
                                   setting_value(s, "random_scale"), setting_value(s, "random_brightness")),
              read_setting(real, s, "random_crop"),
              read_setting(real, s, "random_scale"),
              read_setting(real, s, "random_brightness"),
              read_setting(text, s, "architecture"),
              read_setting(text, s, "final_tensor_name"),
              read_setting(path_text, s, "model_server_url"),
              bottlenecks::StoreSetting(s, "The flag")};
}

const Json& TrainingSettings::value(const std::string& name) const { return setting_value(settings_, name); }

bool keeps_training_curves(const TrainingSettings& settings, Console& console) {
  // This flag has no entry in default_settings(), so value() would throw when the request leaves
  // it out.
  const Json* member = optional_member(settings.settings(), "keep_training_curves");
  if (member == nullptr) return true;
  if (member->is_boolean()) return member->get<bool>();
  // Numbers do not count as booleans here: 0 gives the warning and the curves are kept.
  console.warning(
      fmt::format("The flag 'keep_training_curves' must be true or false, not {}; keeping the training "
                  "curves",
                  shortened_json_text(*member)));
  return true;
}

}  // namespace mlworker::retrain
