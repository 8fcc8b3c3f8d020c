#include "launcher/launcher.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "common/failure.h"
#include "label_image/label_image_job.h"
#include "retrain/retrain_job.h"

namespace mlworker {
namespace {

std::string type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? demangled.get() : type.name();
}

std::string place_text(const SourcePlace& where) {
  std::string file = where.file;
  const auto src = file.rfind("/src/");
  if (src != std::string::npos) file.erase(0, src + 1);
  return fmt::format("{}:{} in {}", file, where.line, where.function);
}

// type, text and where the failure arose
void report(std::ostream& err, const std::string& type, const std::string& text, const std::string& where) {
  err << "mlworker: the job ended with " << type << ": " << text << "\n  raised at " << where << std::endl;
}

void report_failure(std::ostream& err, const std::exception& failure) {
  const auto* ours = dynamic_cast<const WorkerError*>(&failure);
  report(err, type_name(typeid(failure)), failure.what(),
         ours ? place_text(ours->where()) : "a library call (no place recorded)");
}

int dispatch(const std::string& command, const std::vector<std::string>& argv, const Jobs& jobs, std::ostream& out) {
  if (command == "retrain") return jobs.retrain(argv);
  if (command == "label_image") return jobs.label_image(argv);
  if (command == "version") {
    out << "1.0" << std::endl;
    return 0;
  }
  throw WorkerError(fmt::format("Unknown module {}", command));
}

}  // namespace

Jobs built_in_jobs() { return Jobs{retrain::run_from_launcher, label_image::run_from_launcher}; }

int run_launcher(std::vector<std::string> argv, const Jobs& jobs, std::ostream& out, std::ostream& err,
                 const Pause& pause) {
  if (argv.size() < 2) {
    report(err, "UsageError", "no command word; use retrain, label_image or version",
           place_text(SourcePlace::here()));
    return kUsageStatus;
  }
  const std::string command = argv[1];
  argv.erase(argv.begin() + 1);
  try {
    return dispatch(command, argv, jobs, out);
  } catch (const std::exception& failure) {
    report_failure(err, failure);
    pause(kFailurePauseSeconds);
    return 0;
  } catch (const JobCanceledException& cancel) {
    report(err, type_name(typeid(cancel)), "the host cancelled the job", place_text(cancel.where()));
    return kCanceledStatus;
  }
}

}  // namespace mlworker
