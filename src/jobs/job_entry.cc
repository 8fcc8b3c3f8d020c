#include "job_contract/job_entry.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/failure.h"
#include "common/task_runner.h"
#include "job_contract/job_outcome.h"
#include "label_image/label_image_job.h"
#include "retrain/retrain_job.h"

namespace {

char* copy_of(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" void mlworker_run_job(const char* command, int argc, const char* const* argv, MlworkerJobOutcome* outcome) {
  using mlworker::JobOutcome;
  JobOutcome result;
  try {
    const std::string name = command;
    const std::vector<std::string> args(argv, argv + argc);
    mlworker::Console console(std::cout, std::cerr);
    result = mlworker::run_catching([&] {
      if (name == "retrain") return mlworker::retrain::run_job(args, console);
      if (name == "label_image") return mlworker::label_image::run_job(args, console);
      throw mlworker::WorkerError("The jobs library has no job " + name);
    });
  } catch (...) {
    // Nothing may unwind through a C frame.
    result = JobOutcome{JobOutcome::Kind::failed, 0, "unknown", "the job ended with an unknown exception", ""};
  }
  outcome->kind = result.kind == JobOutcome::Kind::returned ? MLWORKER_JOB_RETURNED
                  : result.kind == JobOutcome::Kind::failed ? MLWORKER_JOB_FAILED
                                                            : MLWORKER_JOB_CANCELED;
  outcome->status = result.status;
  outcome->type = copy_of(result.type);
  outcome->text = copy_of(result.text);
  outcome->where = copy_of(result.where);
  outcome->runs_left_running = mlworker::process_task_runner().left_running() > 0 ? 1 : 0;
}
