// The retrain settings record `TrainingSettings`: named settings held as the JSON values
// they were given. The defaults come first, in a fixed order; the request's `flags`
// object is laid over them with update() (RetrainRequest::settings), member by member,
// without type checks (names that match no setting are kept and have no effect); the
// derived paths are assigned last, so that the request cannot move them.
//
// Types are checked only when a setting is used, through the accessors below, and a
// value of the wrong kind is then a WorkerError naming the setting:
//   counts (how_many_training_steps, and a batch size of 0 or more) must be JSON
//   integers; 100.0 is refused. A negative batch size means "every entry" and may be an
//   integer or a real.
//   the other numeric settings take integers or reals; Number keeps which one it was,
//   because i % 10 and i % 2.5 differ.
//   flip_left_right and print_misclassified_test_images follow the JSON truth rule.
// Booleans count as the integers 0 and 1 wherever a number is expected.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_text.h"
#include "common/number.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

// Whether step i is a multiple of `interval`, with Python's modulo: a real interval
// gives real remainders (i % 2.5 is 0 at 0, 5, 10, ...). An interval of 0 is a
// WorkerError naming `setting`.
bool is_multiple_of(std::int64_t i, const Number& interval, const std::string& setting);

// Whether a run trains on distorted images: flip_left_right true by the JSON truth rule,
// or any of the three amounts (random_crop, random_scale, random_brightness) other than
// 0. The amounts are compared with 0 as they stand: 0, 0.0 and false equal it; any other
// value, a string or null too, does not (such an amount fails later, where it is first
// read as a number).
bool asks_for_distortions(const Json& flip_left_right, const Json& random_crop, const Json& random_scale,
                          const Json& random_brightness);

// A batch size: every entry (a negative value) or a count of draws.
struct BatchSize {
  bool every = false;
  std::int64_t count = 0;  // when !every
};

class TrainingSettings {
 public:
  TrainingSettings();  // the defaults

  // Copies every member of the object `d` onto the setting of the same name.
  void update(const Json& d);

  // image_dir, output_graph, output_labels, output_model, summaries_dir, temp_dir,
  // intermediate_output_graphs_dir, model_dir and bottleneck_dir, from the work
  // directory, the user model directory and the host's data directory.
  void assign_derived_settings(const std::string& work_dir, const std::string& user_model_dir,
                               const std::string& user_data_dir);

  // Every setting, in order.
  const Json& settings() const { return settings_; }
  // One setting, or a WorkerError when there is none of that name.
  const Json& value(const std::string& name) const;

  // Typed reads of any setting; a value of the wrong kind is a WorkerError.
  std::int64_t count(const std::string& name) const;
  BatchSize batch_size(const std::string& name) const;
  Number number(const std::string& name) const;
  double real(const std::string& name) const { return number(name).real; }
  bool truth(const std::string& name) const;
  std::string text(const std::string& name) const;
  // A text setting that becomes a path or a URL: a NUL character in it is refused too.
  std::string path_text(const std::string& name) const;

  std::int64_t how_many_training_steps() const { return count("how_many_training_steps"); }
  Number intermediate_store_frequency() const { return number("intermediate_store_frequency"); }
  double learning_rate() const { return real("learning_rate"); }
  double testing_percentage() const { return real("testing_percentage"); }
  double validation_percentage() const { return real("validation_percentage"); }
  Number eval_step_interval() const { return number("eval_step_interval"); }
  BatchSize train_batch_size() const { return batch_size("train_batch_size"); }
  BatchSize test_batch_size() const { return batch_size("test_batch_size"); }
  BatchSize validation_batch_size() const { return batch_size("validation_batch_size"); }
  bool print_misclassified_test_images() const { return truth("print_misclassified_test_images"); }
  bool flip_left_right() const { return truth("flip_left_right"); }
  // asks_for_distortions of the four settings.
  bool distort_images() const;
  double random_crop() const { return real("random_crop"); }
  double random_scale() const { return real("random_scale"); }
  double random_brightness() const { return real("random_brightness"); }
  std::string architecture() const { return text("architecture"); }
  std::string final_tensor_name() const { return text("final_tensor_name"); }
  std::string model_server_url() const { return path_text("model_server_url"); }

  std::string image_dir() const { return path_text("image_dir"); }
  std::string output_graph() const { return path_text("output_graph"); }
  std::string output_labels() const { return path_text("output_labels"); }
  std::string output_model() const { return path_text("output_model"); }
  std::string summaries_dir() const { return path_text("summaries_dir"); }
  std::string temp_dir() const { return path_text("temp_dir"); }
  std::string intermediate_output_graphs_dir() const { return path_text("intermediate_output_graphs_dir"); }
  // <user_data_dir>/models, the root below which base networks are cached (the setting
  // model_dir; not the request's model_dir, which names the user model's directory).
  std::string base_network_cache() const { return path_text("model_dir"); }
  std::string bottleneck_dir() const { return path_text("bottleneck_dir"); }

 private:
  Json settings_;
};

// The flag 'keep_training_curves', which hosts that do not know it never send: absent or
// true keeps the training curves with the model, false does not; any other value is a
// warning, and they are kept.
bool keeps_training_curves(const TrainingSettings& settings, Console& console);

}  // namespace mlworker::retrain
