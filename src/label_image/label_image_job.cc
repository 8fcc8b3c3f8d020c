#include "label_image/label_image_job.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "bottlenecks/store_setting.h"
#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/images_in_flight.h"
#include "common/json_members.h"
#include "common/link_target.h"
#include "common/number.h"
#include "common/tensor_name.h"
#include "host/http_client.h"
#include "host/image_download.h"
#include "host/job_control.h"
#include "host/request.h"
#include "host/user_model.h"
#include "label_image/classifier.h"
#include "label_image/image_queue.h"
#include "label_image/label_result.h"
#include "label_image/model_snapshot.h"
#include "label_image/ranking.h"
#include "tf/image_preparation.h"
#include "tf/model_graph.h"

namespace mlworker::label_image {
namespace {

// "Mul:0" -> node "Mul", output 0. A name without an index is refused; whatever follows
// a second colon is ignored.
struct TensorName {
  std::string node;
  int index = 0;
};

TensorName input_tensor_name(const std::string& name) {
  const TensorNameParts parts = split_tensor_name(name);
  if (!parts.index_text) {
    throw WorkerError("resized_input_tensor_name '" + name + "' lacks the ':<output index>' part");
  }
  const std::optional<int> index = parse_output_index(*parts.index_text);
  if (!index) throw WorkerError("resized_input_tensor_name '" + name + "' has no numeric output index");
  return TensorName{parts.node, *index};
}

// Each prepared image takes height x width x 3 floats, so a size is bounded before any
// memory is spent on it (and can then never wrap when it reaches TensorFlow as int).
int image_size(const Json& description, const std::string& name) {
  const std::int64_t size = require_integer(description, name, kModelJsonFile);
  if (size < 1 || size > kMaxModelInputSize) {
    throw WorkerError(fmt::format("The member '{}' of {} must be between 1 and {} pixels, not {}", name, kModelJsonFile,
                                  kMaxModelInputSize, size));
  }
  return static_cast<int>(size);
}

// The preparation divides by input_std in 32-bit floats: a zero, or a value beyond the
// float range, would turn every confidence into NaN or 0 and the job would "succeed"
// with nothing to report.
float preparation_number(const Json& description, const std::string& name, bool zero_allowed) {
  const double value = require_number(description, name, kModelJsonFile);
  const auto narrowed = static_cast<float>(value);
  if (!std::isfinite(narrowed) || (!zero_allowed && narrowed == 0)) {
    throw WorkerError(
        fmt::format("The member '{}' of {} must be a finite{} number within the range of a "
                    "32-bit float, not {}",
                    name, kModelJsonFile, zero_allowed ? "" : ", non-zero", value));
  }
  return narrowed;
}

// What the job needs to know of the model, from model.json.
struct ModelSettings {
  std::string graph_file;
  std::string labels_file;
  tf::ImagePreparation preparation;  // decoded to 3 channels, divided by input_std
  TensorName input;
  std::string output_node;
  std::optional<std::string> bottleneck;  // the tensor the final layer reads, when named
};

ModelSettings model_settings(const std::string& model_dir, const std::string& description_bytes) {
  const Json description = model_description_of_bytes(description_bytes, path_join(model_dir, kModelJsonFile));
  const std::string where = kModelJsonFile;
  ModelSettings settings;
  settings.graph_file = path_join(model_dir, graph_file_name(description));
  settings.labels_file = path_join(model_dir, kLabelsFile);
  tf::ImagePreparation& preparation = settings.preparation;
  preparation.height = image_size(description, "input_height");
  preparation.width = image_size(description, "input_width");
  preparation.mean = Number::of_real(preparation_number(description, "input_mean", true));
  const float input_std = preparation_number(description, "input_std", false);
  preparation.std = Number::of_real(input_std);
  preparation.scaling = tf::Scaling::divide;
  // A denormal std passes the checks above, yet the pixel range divided by it is no
  // longer finite, and every confidence would be lost.
  if (!std::isfinite(1.0f / input_std) || !std::isfinite(255.0f / input_std)) {
    throw WorkerError(
        fmt::format("The member 'input_std' of {} must be a number that divides the pixels 0 to 255 to finite "
                    "32-bit values, not {}",
                    kModelJsonFile, description["input_std"].dump()));
  }
  // The input name is split as it is read, so a name without its index fails before a
  // missing final_tensor_name does.
  settings.input = input_tensor_name(require_string(description, "resized_input_tensor_name", where));
  settings.output_node = require_string(description, "final_tensor_name", where);
  // Only the bottleneck store reads it, and a model without it is labelled as ever.
  if (const auto bottleneck = description.find("bottleneck_tensor_name");
      bottleneck != description.end() && bottleneck->is_string()) {
    settings.bottleneck = bottleneck->get<std::string>();
  }
  return settings;
}

struct Thresholds {
  long long top = -1;
  double min_confidence = -1;
};

Thresholds read_thresholds(const Json& request) {
  Thresholds thresholds;
  if (const auto top = request.find("top"); top != request.end()) {
    if (!top->is_number_integer()) throw WorkerError("The request's 'top' must be an integer");
    thresholds.top = top->get<long long>();
  }
  if (const auto min = request.find("min_confidence"); min != request.end()) {
    if (!min->is_number()) throw WorkerError("The request's 'min_confidence' must be a number");
    thresholds.min_confidence = min->get<double>();
  }
  return thresholds;
}

void label_images(const Json& request, JobControl& job_control, Console& console, const TransferLimits& limits) {
  const std::string user_data_dir = request_path(request, "user_data_dir");
  const std::string model_dir_name = request_path(request, "model_dir");
  const std::string work_dir = request_path(request, "work_dir");
  const std::string base_url = request_path(request, "baseUrl");
  const std::string user_model_path = user_model_dir(user_data_dir, model_dir_name);
  ModelSnapshot snapshot = read_model_snapshot(user_model_path, model_access_logging_to(console));
  const ModelSettings model = model_settings(user_model_path, snapshot.description.take());
  const Thresholds thresholds = read_thresholds(request);

  job_control.update(0, "Initializing...");

  tf::FrozenModel graph = tf::FrozenModel::load_bytes(snapshot.graph.take(), model.graph_file);
  const std::vector<std::string> labels = labels_of_file_bytes(snapshot.labels.take(), model.labels_file);
  // Two equal names would put one output's confidence under another's name.
  require_distinct_labels(labels, model.labels_file);
  const std::string input_op = graph.imported_name(model.input.node);
  const std::string output_op = graph.imported_name(model.output_node);
  for (const std::string& op : {input_op, output_op}) {
    if (!graph.has_operation(op)) throw WorkerError("The model graph " + model.graph_file + " has no operation " + op);
  }

  const Json& images = request_member(request, "images");
  if (!images.is_array()) throw WorkerError("The request's 'images' must be a list of image identifiers");
  const size_t image_count = images.size();
  graph.open_session();
  const std::optional<std::uint64_t> store_limit = bottlenecks::StoreSetting(request, "The request's").limit(console);
  Classifier classifier(graph, ModelEnds{input_op, model.input.index, output_op}, model.preparation, model.bottleneck,
                        user_data_dir, store_limit, console);
  ImageQueue queue(images, images_in_flight(console), classifier, console, base_url, work_dir, limits);

  LabelResult results;
  size_t k = 1;
  for (const Json& id : images) {
    job_control.stop_if_canceled();
    job_control.update(100.0 * static_cast<double>(k) / static_cast<double>(image_count),
                       fmt::format("Labeling image {} of {}", k, image_count));
    const std::string id_text = image_id_text(id);

    const LabelledImage image = queue.take(k - 1);
    const std::vector<float>& confidences = image.confidences;
    std::vector<LabelConfidence> passed;
    for (size_t i : ranked_label_indexes(confidences, thresholds.top)) {
      const double confidence = confidences[i];
      if (!(confidence > thresholds.min_confidence)) continue;
      if (i >= labels.size()) {
        throw WorkerError(
            fmt::format("The model's output {} has no line in {} ({} labels)", i, model.labels_file, labels.size()));
      }
      passed.emplace_back(labels[i], confidence);
    }
    results.add_image(id_text, passed);
    ::unlink(image.path.c_str());
    ++k;
  }

  const std::string output_file = request_path(request, "output_file");
  write_file_through_links(output_file, results.take_text());
}

}  // namespace

int run_job(const std::vector<std::string>& argv, Console& console, const TransferLimits& limits) {
  const Json request = read_request(request_path_argument(argv));
  JobControl job_control(request_member(request, "job_control"), limits);
  job_control.update(0, "Starting...");
  run_job_bracket(job_control, [&] { label_images(request, job_control, console, limits); });
  return 0;
}

}  // namespace mlworker::label_image
