#include "label_image/label_image_job.h"

#include "common/failure.h"
#include "host/job_control.h"
#include "host/request.h"

namespace mlworker::label_image {

int run_from_launcher(const std::vector<std::string>& argv) {
  const Json REQUEST = read_request(request_path_argument(argv));
  JobControl JOB_CONTROL(request_member(REQUEST, "job_control"));
  JOB_CONTROL.update(0, "Starting...");
  run_job_bracket(JOB_CONTROL, [] { throw WorkerError("The label_image job is not built yet"); });
  return 0;
}

}  // namespace mlworker::label_image
