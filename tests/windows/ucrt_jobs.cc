// A stand-in for the jobs DLL that writes to standard error through the universal C
// runtime alone, as TensorFlow's DLL does (it links no C runtime of mingw's, only
// ucrtbase.dll, whose descriptor table is its own):
//
//   on load           an info line and its continuation (TensorFlow's start-up lines)
//                     and a warning, through _write and fputs
//   mlworker_run_job  a warning through fputs, as a run's; the job returns status 0
#include <windows.h>

#include "job_contract/job_entry.h"

// ucrtbase.dll's own functions, under the names its import library gives them.
extern "C" {
int ucrt_write(int fd, const void* bytes, unsigned int count) __asm__("_write");
void* ucrt_standard_stream(unsigned int index) __asm__("__acrt_iob_func");
int ucrt_fputs(const char* text, void* stream) __asm__("fputs");
int ucrt_fflush(void* stream) __asm__("fflush");
}

namespace {

unsigned int length_of(const char* text) {
  unsigned int n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void put_error(const char* text) {
  void* const standard_error = ucrt_standard_stream(2);
  ucrt_fputs(text, standard_error);
  ucrt_fflush(standard_error);
}

}  // namespace

extern "C" MLWORKER_JOB_ENTRY void mlworker_run_job(const char*, int, const char* const*, MlworkerJobOutcome* outcome) {
  put_error("W0000 00:00:00.000000 1 kernel.cc:1] a warning during a run\n");
  *outcome = MlworkerJobOutcome{MLWORKER_JOB_RETURNED, 0, nullptr, nullptr, nullptr, 0};
}

extern "C" BOOL WINAPI ucrt_jobs_main(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    const char start_up[] =
        "I0000 00:00:00.000000 1 cpu_feature_guard.cc:1] oneDNN custom operations are on.\n"
        "To turn them off, set the environment variable TF_ENABLE_ONEDNN_OPTS=0.\n";
    ucrt_write(2, start_up, length_of(start_up));
    put_error("W0000 00:00:00.000000 1 loader.cc:1] a warning while loading\n");
  }
  return TRUE;
}
