// The training routine: the body of the retrain job, run inside its job bracket. It
// takes the job from the architecture setting to a trained final layer and its export.
// Returns 0 after training, -1 when it refused to train (an architecture name it could
// not understand, fewer than two labels).
#pragma once

namespace mlworker {
class Console;
class HttpClient;
class JobControl;
}  // namespace mlworker

namespace mlworker::retrain {

class RetrainRequest;
class TrainingSettings;
struct RunPaths;

// The job-wide values, set once by the job entry and read by every step.
struct RetrainJob {
  const RetrainRequest& request;
  const TrainingSettings& settings;
  const RunPaths& paths;
  JobControl& job_control;
  HttpClient& http;
  Console& console;
};

int train_and_export(const RetrainJob& job);

}  // namespace mlworker::retrain
