// The request file: any file is read as a JSON object or refused, never a crash. Then
// every reading the two jobs make of it before they reach the network or TensorFlow:
// the labelling job's members, image identifiers and their URLs; the retrain job's
// settings with their typed reads, base network, model-download server, image sets
// (split and checked as names, with the fetch left out) and export members; and the
// job-control parameters both hand to JobControl.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/json_text.h"
#include "fuzz/fuzz_support.h"
#include "host/image_download.h"
#include "host/job_control.h"
#include "host/request.h"
#include "host/url.h"
#include "host/user_model.h"
#include "retrain/export.h"
#include "retrain/flags.h"
#include "retrain/image_sets.h"
#include "retrain/model_catalogue.h"
#include "retrain/retrain_request.h"
#include "retrain/run_paths.h"

using namespace mlworker;

namespace {

void read_as_labelling_does(const Json& request) {
  fuzz::attempt([&] { user_model_dir(request_path(request, "user_data_dir"), request_path(request, "model_dir")); });
  fuzz::attempt([&] { request_path(request, "work_dir"); });
  fuzz::attempt([&] { request_path(request, "output_file"); });
  fuzz::attempt([&] {
    JobControl job_control(request_member(request, "job_control"));
    job_control.report_value();
  });
  fuzz::attempt([&] {
    const std::string base_url = request_path(request, "baseUrl");
    const Json& images = request_member(request, "images");
    if (!images.is_array()) return;
    for (const Json& id : images) {
      fuzz::attempt([&] {
        image_id_text(id);
        image_url(base_url, id);
      });
    }
  });
}

void read_settings(const retrain::TrainingSettings& flags) {
  fuzz::attempt([&] { flags.how_many_training_steps(); });
  fuzz::attempt([&] { flags.learning_rate(); });
  fuzz::attempt([&] { flags.testing_percentage(); });
  fuzz::attempt([&] { flags.validation_percentage(); });
  fuzz::attempt([&] { flags.train_batch_size(); });
  fuzz::attempt([&] { flags.test_batch_size(); });
  fuzz::attempt([&] { flags.validation_batch_size(); });
  fuzz::attempt([&] { flags.print_misclassified_test_images(); });
  fuzz::attempt([&] { flags.final_tensor_name(); });
  fuzz::attempt([&] {
    retrain::asks_for_distortions(flags.flip_left_right(), flags.random_crop(), flags.random_scale(),
                                  flags.random_brightness());
  });
  const std::pair<const char*, std::function<Number()>> intervals[] = {
      {"eval_step_interval", [&] { return flags.eval_step_interval(); }},
      {"intermediate_store_frequency", [&] { return flags.intermediate_store_frequency(); }}};
  for (const auto& entry : intervals) {
    // A structured binding cannot be captured by a lambda in C++17.
    const char* interval = entry.first;
    const std::function<Number()>& read = entry.second;
    fuzz::attempt([&] {
      const Number every = read();
      for (const std::int64_t step : {0, 1, 7, 100}) retrain::is_multiple_of(step, every, interval);
    });
  }
  fuzz::attempt([&] { retrain::find_architecture(flags.architecture(), fuzz::quiet_console()); });
  fuzz::attempt([&] {
    if (const std::optional<UrlParts> url = parse_url(flags.model_server_url())) is_https_or_loopback(*url);
  });
}

void read_image_sets(const retrain::RetrainRequest& request, const retrain::TrainingSettings& flags,
                     const std::string& image_dir) {
  retrain::ImageFetching fetching;
  fetching.image_url = image_url;
  fetching.announce = [](const std::string&) {};
  fetching.fetch = [](const std::string&, const std::string&) {};
  fetching.on_progress = [](std::int64_t, std::int64_t) {};
  const retrain::LabelledImages labelled_images =
      retrain::fetch_labelled_images(request.base_url(), request.sets(), image_dir, flags.testing_percentage(),
                                     flags.validation_percentage(), fetching, fuzz::quiet_console());
  retrain::build_ground_truths(labelled_images, request.sets());
}

void read_as_retrain_does(const Json& request_json) {
  const retrain::RetrainRequest request(request_json);
  retrain::TrainingSettings flags;
  try {
    flags = request.settings();
  } catch (const std::exception&) {
    return;
  }
  fuzz::attempt([&] { request.bin_dir(); });
  fuzz::attempt([&] { request.work_dir(); });
  fuzz::attempt([&] { user_model_dir(request.user_data_dir(), request.model_dir()); });
  // The run's paths lie in the scratch directory, whatever the request says: nothing
  // here may write where a request points.
  const retrain::RunPaths paths{path_join(fuzz::scratch_dir(), "work"), path_join(fuzz::scratch_dir(), "work/model"),
                                path_join(fuzz::scratch_dir(), "work")};
  fuzz::attempt([&] { JobControl(request.job_control()).report_value(); });
  read_settings(flags);
  fuzz::attempt([&] { read_image_sets(request, flags, paths.image_dir()); });
  fuzz::attempt([&] {
    const std::optional<retrain::Architecture> architecture =
        retrain::find_architecture("inception_v3", fuzz::quiet_console());
    const retrain::LabelledImages no_images;
    retrain::model_description(
        retrain::ModelExport{request, flags, paths, *architecture, no_images, {0.5f, 2, {}}, "", ""});
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = path_join(fuzz::scratch_dir(), "request.json");
  fuzz::write_input_file(path, fuzz::input_text(data, size));
  Json request;
  try {
    request = read_request(path);
  } catch (const std::exception&) {
    return 0;
  }
  read_as_labelling_does(request);
  read_as_retrain_does(request);
  return 0;
}
