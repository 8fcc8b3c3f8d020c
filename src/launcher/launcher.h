// The process entry: picks the job by its command word and turns the way it ended into
// what the host sees on the console and in the exit status.
//
//   version, or a job that returned          exit 0
//   retrain refused to train                 the job's status (-1, seen as 255)
//   ordinary failure, unknown command word   report on stderr, 60 s pause, exit 0
//   cancelled by the host                    report on stderr, exit kCanceledStatus
//   no command word                          report on stderr, exit kUsageStatus
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "job_contract/job_outcome.h"

namespace mlworker {

constexpr int kCanceledStatus = 1;
constexpr int kUsageStatus = 2;
constexpr int kFailurePauseSeconds = 60;

using Pause = std::function<void(int seconds)>;

// A job entry: argv holds the program path, then the request path, then anything else.
using JobEntry = std::function<JobOutcome(const std::vector<std::string>& argv)>;

struct Jobs {
  JobEntry retrain;
  JobEntry label_image;
};

// `argv` as the process received it. Returns the exit status.
int run_launcher(std::vector<std::string> argv, const Jobs& jobs, std::ostream& out, std::ostream& err,
                 const Pause& pause);

}  // namespace mlworker
