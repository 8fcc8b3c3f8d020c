#include "launcher/launcher.h"

#include "common/failure.h"

namespace mlworker {
namespace {

// type, text and where the failure arose
void report(std::ostream& err, const JobOutcome& outcome) {
  err << "mlworker: the job ended with " << outcome.type << ": " << outcome.text << "\n  raised at " << outcome.where
      << std::endl;
}

JobOutcome dispatch(const std::string& command, const std::vector<std::string>& argv, const Jobs& jobs,
                    std::ostream& out) {
  if (command == "retrain") return jobs.retrain(argv);
  if (command == "label_image") return jobs.label_image(argv);
  return run_catching([&]() -> int {
    if (command != "version") throw WorkerError("Unknown module " + command);
    out << "1.0" << std::endl;
    return 0;
  });
}

}  // namespace

int run_launcher(std::vector<std::string> argv, const Jobs& jobs, std::ostream& out, std::ostream& err,
                 const Pause& pause) {
  if (argv.size() < 2) {
    report(err, JobOutcome{JobOutcome::Kind::failed, 0, "UsageError",
                           "no command word; use retrain, label_image or version", "the command line"});
    return kUsageStatus;
  }
  const std::string command = argv[1];
  argv.erase(argv.begin() + 1);
  const JobOutcome outcome = dispatch(command, argv, jobs, out);
  switch (outcome.kind) {
    case JobOutcome::Kind::returned: return outcome.status;
    case JobOutcome::Kind::canceled: report(err, outcome); return kCanceledStatus;
    case JobOutcome::Kind::failed: break;
  }
  report(err, outcome);
  pause(kFailurePauseSeconds);
  return 0;
}

}  // namespace mlworker
