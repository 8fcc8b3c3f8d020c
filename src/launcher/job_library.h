// Loading the jobs library and running a job through its entry (job_contract/job_entry.h). The
// library loads with TensorFlow's start-up lines held back (library_loading.h).
#pragma once

#include <string>
#include <vector>

#include "job_contract/job_outcome.h"

namespace mlworker {

// The library beside the running executable (the build tree) or in lib/mlworker/ beside
// its bin/ (an install tree). A library that cannot be loaded, or that
// lacks the entry, is an ordinary failure outcome naming it.
JobOutcome run_job_from_library(const std::string& command, const std::vector<std::string>& argv);

}  // namespace mlworker
