#include "retrain/retrain_job.h"

#include "common/failure.h"
#include "host/job_control.h"
#include "host/request.h"

namespace mlworker::retrain {

int run_from_launcher(const std::vector<std::string>& argv) {
  const Json REQUEST = read_request(request_path_argument(argv));
  const auto job_control = REQUEST.find("job_control");
  JobControl JOB_CONTROL(job_control == REQUEST.end() ? Json() : *job_control);
  JOB_CONTROL.update(0, "Starting...");
  run_job_bracket(JOB_CONTROL, [&] {
    JOB_CONTROL.check_cancel();
    throw WorkerError("The retrain job is not built yet");
  });
  return 0;
}

}  // namespace mlworker::retrain
