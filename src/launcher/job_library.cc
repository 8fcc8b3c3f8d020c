#include "launcher/job_library.h"

#include <cstdlib>

#include "job_contract/job_entry.h"
#include "launcher/library_loading.h"
#include "platform/files.h"
#include "platform/library.h"

namespace mlworker {
namespace {

#ifdef _WIN32
// The install tree of Windows keeps the jobs DLL beside mlworker.exe, where Windows looks
// for the DLLs it imports.
constexpr char kSeparator[] = "\\";
constexpr char kInstalledBeside[] = "\\";
#else
constexpr char kSeparator[] = "/";
constexpr char kInstalledBeside[] = "/../lib/mlworker/";
#endif

JobOutcome load_failure(const std::string& text) {
  return JobOutcome{JobOutcome::Kind::failed, 0, "mlworker::WorkerError", text, "loading the jobs library"};
}

// The jobs library: beside the launcher's real file in the build tree, in lib/mlworker/
// beside its bin/ in an install tree. The kernel's name for the executable has every
// symbolic link resolved, so a link to the launcher from elsewhere finds the same file.
std::string jobs_library_path() {
  const std::string dir = executable_directory();
  const std::string beside = dir + kSeparator + kJobsLibraryName;
  platform::FileStatus status;
  if (platform::status_following_links(beside.c_str(), status) == 0) return beside;
  return dir + kInstalledBeside + kJobsLibraryName;
}

MlworkerRunJob load_entry(std::string& error) {
  const std::string path = jobs_library_path();
  std::string load_error;
  void* library = load_library_quietly(path, load_error);
  if (!library) {
    error = "Cannot load the jobs library " + path + ": " + load_error;
    return nullptr;
  }
  // The library stays loaded until the process ends.
  void* entry = platform::library_symbol(library, kJobEntryName);
  if (!entry) error = "The jobs library " + path + " has no entry " + kJobEntryName;
  return reinterpret_cast<MlworkerRunJob>(entry);
}

std::string take(char*& text) {
  std::string value = text ? text : "";
  std::free(text);
  text = nullptr;
  return value;
}

}  // namespace

JobOutcome run_job_from_library(const std::string& command, const std::vector<std::string>& argv) {
  std::string error;
  const MlworkerRunJob entry = load_entry(error);
  if (!entry) return load_failure(error);
  std::vector<const char*> args;
  for (const auto& arg : argv) args.push_back(arg.c_str());
  MlworkerJobOutcome raw{MLWORKER_JOB_RETURNED, 0, nullptr, nullptr, nullptr, 0};
  entry(command.c_str(), static_cast<int>(args.size()), args.data(), &raw);
  JobOutcome outcome;
  outcome.kind = raw.kind == MLWORKER_JOB_RETURNED   ? JobOutcome::Kind::returned
                 : raw.kind == MLWORKER_JOB_CANCELED ? JobOutcome::Kind::canceled
                                                     : JobOutcome::Kind::failed;
  outcome.status = raw.status;
  outcome.type = take(raw.type);
  outcome.text = take(raw.text);
  outcome.where = take(raw.where);
  outcome.runs_left_running = raw.runs_left_running != 0;
  return outcome;
}

}  // namespace mlworker
