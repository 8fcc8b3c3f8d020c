#include "retrain/retrain_job.h"

#include <cstdint>
#include <optional>
#include <random>

#include "common/files.h"
#include "common/random_id.h"
#include "common/test_only_seed.h"
#include "common/work_directory.h"
#include "host/http_client.h"
#include "host/job_control.h"
#include "host/request.h"
#include "host/user_model.h"
#include "retrain/flags.h"
#include "retrain/retrain_request.h"
#include "retrain/run_paths.h"
#include "retrain/training.h"

namespace mlworker::retrain {
namespace {

// The name of the run's own work directory: random, unless a test fixed the seed. The
// split of the images into training, validation and testing hashes their paths, which
// lie below it, so a seeded run needs it fixed as well.
std::string run_directory_name() {
  const std::optional<std::uint64_t> seed = test_only_seed();
  if (!seed) return random_uuid_hex();
  std::mt19937_64 random(*seed);
  return random_uuid_hex([&random] { return random(); });
}

}  // namespace

int run_job(const std::vector<std::string>& argv, Console& console, const TransferLimits& limits) {
  const RetrainRequest request(read_request(request_path_argument(argv)));
  const TrainingSettings& settings = request.settings();
  request.bin_dir();  // required, though nothing uses it
  const std::string work_dir_root = request.work_dir();
  const std::string user_data_dir = request.user_data_dir();
  const std::string model_dir_name = request.model_dir();

  // Every run works in a directory of its own, marked as its own while it lives
  // (work_directory.h); the user model directory exists from the start and outlives
  // the run, whatever happens.
  const std::string work_dir = path_join(work_dir_root, run_directory_name());
  const std::string user_model_path = user_model_dir(user_data_dir, model_dir_name);
  ensure_dir_exists(user_model_path);
  const RunPaths paths{work_dir, user_model_path, user_data_dir};

  JobControl job_control(request.job_control(), limits);
  job_control.update(0, "Starting...");

  HttpClient http(limits);
  int status = 0;
  // Declared before the bracket, so that the run's mark outlives the removal of its
  // work directory: no later run clears it while this one does.
  std::optional<MarkedWorkDirectory> own_work_dir;
  run_job_bracket(
      job_control,
      [&] {
        job_control.stop_if_canceled();
        // A killed run cannot remove its work directory; the runs after it do.
        remove_abandoned_work_directories(work_dir_root);
        own_work_dir.emplace(work_dir);
        status = train_and_export(RetrainJob{request, settings, paths, job_control, http, console});
      },
      [&] { rmtree(work_dir); });
  return status;
}

}  // namespace mlworker::retrain
