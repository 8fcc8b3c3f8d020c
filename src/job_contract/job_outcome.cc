#include "job_contract/job_outcome.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/failure.h"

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
  return file + ":" + std::to_string(where.line) + " in " + where.function;
}

}  // namespace

JobOutcome run_catching(const std::function<int()>& job) {
  try {
    return JobOutcome::returned_status(job());
  } catch (const std::exception& failure) {
    const auto* ours = dynamic_cast<const WorkerError*>(&failure);
    return JobOutcome{JobOutcome::Kind::failed, 0, type_name(typeid(failure)), failure.what(),
                      ours ? place_text(ours->where()) : "a library call (no place recorded)"};
  } catch (const JobCanceledException& cancel) {
    return JobOutcome{JobOutcome::Kind::canceled, 0, type_name(typeid(cancel)), "the host cancelled the job",
                      place_text(cancel.where())};
  }
}

}  // namespace mlworker
