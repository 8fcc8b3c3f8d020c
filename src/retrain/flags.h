// The retrain settings record `TrainingSettings`: named settings held as the JSON values
// they were given. The defaults come first, in a fixed order; the request's `flags`
// object is laid over them with update() (RetrainRequest::settings), member by member,
// without type checks (names that match no setting are kept and have no effect).
//
// Every setting is read as what it must be once, when the settings are made or
// updated; a value of the wrong kind is kept as the WorkerError naming the setting and
// raised when a step first asks for it, so that it fails at the step that uses it:
//   counts (how_many_training_steps, and a batch size of 0 or more) must be JSON
//   integers; 100.0 is refused. A negative batch size means "every entry" and may be an
//   integer or a real.
//   the other numeric settings take integers or reals; Number keeps which one it was,
//   because i % 10 and i % 2.5 differ.
//   flip_left_right and print_misclassified_test_images follow the JSON truth rule.
// Booleans count as the integers 0 and 1 wherever a number is expected.
//
// Where a run keeps its files is not a setting: run_paths.h derives it from the request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bottlenecks/store_setting.h"
#include "common/json_text.h"
#include "common/number.h"
#include "common/read_value.h"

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

  // Every setting, in order.
  const Json& settings() const { return settings_; }
  // One setting, or a WorkerError when there is none of that name.
  const Json& value(const std::string& name) const;

  std::int64_t how_many_training_steps() const { return read_.how_many_training_steps.get(); }
  Number intermediate_store_frequency() const { return read_.intermediate_store_frequency.get(); }
  double learning_rate() const { return read_.learning_rate.get(); }
  double testing_percentage() const { return read_.testing_percentage.get(); }
  double validation_percentage() const { return read_.validation_percentage.get(); }
  Number eval_step_interval() const { return read_.eval_step_interval.get(); }
  BatchSize train_batch_size() const { return read_.train_batch_size.get(); }
  BatchSize test_batch_size() const { return read_.test_batch_size.get(); }
  BatchSize validation_batch_size() const { return read_.validation_batch_size.get(); }
  // The rows train_batch_size asks for, for the check of a run's size before anything
  // is spent (run_size.h): its number whatever the kind, or nullopt when it is none.
  std::optional<double> train_batch_rows() const { return read_.train_batch_rows; }
  bool print_misclassified_test_images() const { return read_.print_misclassified_test_images; }
  bool flip_left_right() const { return read_.flip_left_right; }
  // asks_for_distortions of the four settings.
  bool distort_images() const { return read_.distort_images; }
  double random_crop() const { return read_.random_crop.get(); }
  double random_scale() const { return read_.random_scale.get(); }
  double random_brightness() const { return read_.random_brightness.get(); }
  std::string architecture() const { return read_.architecture.get(); }
  std::string final_tensor_name() const { return read_.final_tensor_name.get(); }
  std::string model_server_url() const { return read_.model_server_url.get(); }
  // The flag 'bottleneck_store' (bottlenecks/store_setting.h).
  const bottlenecks::StoreSetting& bottleneck_store() const { return read_.bottleneck_store; }

 private:
  struct Read {
    ReadValue<std::int64_t> how_many_training_steps;
    ReadValue<Number> intermediate_store_frequency;
    ReadValue<double> learning_rate;
    ReadValue<double> testing_percentage;
    ReadValue<double> validation_percentage;
    ReadValue<Number> eval_step_interval;
    ReadValue<BatchSize> train_batch_size;
    ReadValue<BatchSize> test_batch_size;
    ReadValue<BatchSize> validation_batch_size;
    std::optional<double> train_batch_rows;
    bool print_misclassified_test_images;
    bool flip_left_right;
    bool distort_images;
    ReadValue<double> random_crop;
    ReadValue<double> random_scale;
    ReadValue<double> random_brightness;
    ReadValue<std::string> architecture;
    ReadValue<std::string> final_tensor_name;
    ReadValue<std::string> model_server_url;
    bottlenecks::StoreSetting bottleneck_store;
  };
  Read read() const;

  Json settings_;
  Read read_;
};

// The flag 'keep_training_curves', which hosts that do not know it never send: absent or
// true keeps the training curves with the model, false does not; any other value is a
// warning, and they are kept.
bool keeps_training_curves(const TrainingSettings& settings, Console& console);

}  // namespace mlworker::retrain
