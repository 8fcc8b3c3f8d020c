// The one way from the launcher into the jobs. The jobs, with TensorFlow, live in the
// shared library libmlworker_jobs.so, which the launcher loads only when it dispatches
// a job: `version` and a wrong command word never pay for loading TensorFlow, and the
// library's start-up lines can be held back while it loads.
//
// The entry is a plain C function; only C types cross it. It runs the job named by
// `command` ("retrain" or "label_image") with `argv` (the program path, then the request
// path, then anything else) and fills `outcome`. The three strings it sets are
// allocated with malloc and belong to the caller, who frees them with free(): on Windows
// both sides link the same C runtime (mingw's msvcrt.dll) for this; nothing TensorFlow's
// runtime (the UCRT) allocated crosses.
// `runs_left_running` is non-zero when a run of the job outlived its time limit and goes
// on (tf/session_run.h): the process must then end with _exit.
#pragma once

// The entry is the one name the jobs DLL exports on Windows; on Linux every name of the
// library is visible as it is.
#ifdef _WIN32
#define MLWORKER_JOB_ENTRY __declspec(dllexport)
#else
#define MLWORKER_JOB_ENTRY
#endif

extern "C" {

enum { MLWORKER_JOB_RETURNED = 0, MLWORKER_JOB_FAILED = 1, MLWORKER_JOB_CANCELED = 2 };

struct MlworkerJobOutcome {
  int kind;
  int status;
  char* type;
  char* text;
  char* where;
  int runs_left_running;
};

typedef void (*MlworkerRunJob)(const char* command, int argc, const char* const* argv,
                               struct MlworkerJobOutcome* outcome);

MLWORKER_JOB_ENTRY void mlworker_run_job(const char* command, int argc, const char* const* argv,
                                         struct MlworkerJobOutcome* outcome);
}

namespace mlworker {
#ifdef _WIN32
inline constexpr char kJobsLibraryName[] = "mlworker_jobs.dll";
#else
inline constexpr char kJobsLibraryName[] = "libmlworker_jobs.so";
#endif
inline constexpr char kJobEntryName[] = "mlworker_run_job";
}  // namespace mlworker
