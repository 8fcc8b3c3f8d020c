// Loading the jobs library and running a job through its entry (jobs/job_entry.h).
//
// While the library loads, standard error (file descriptor 2) is held in an anonymous
// in-memory file; afterwards everything it caught is written back except TensorFlow's
// known informational start-up lines (absl's note that logging is not initialised yet,
// and info-level messages such as the oneDNN notice, with the lines that continue them),
// which say nothing about the job. Warnings and errors pass whole.
#pragma once

#include <string>
#include <vector>

#include "jobs/job_outcome.h"

namespace mlworker {

// The library beside the running executable (the build tree) or in lib/mlworker/ beside
// its bin/ (an install tree). A library that cannot be loaded, or that
// lacks the entry, is an ordinary failure outcome naming it.
JobOutcome run_job_from_library(const std::string& command, const std::vector<std::string>& argv);

// What of `captured` (the bytes written to standard error while the library loaded)
// goes back to standard error.
std::string without_start_up_lines(const std::string& captured);

}  // namespace mlworker
