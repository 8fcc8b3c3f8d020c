// The ways a job can end besides returning normally.
//
//   WorkerError            an ordinary failure; its text is what the host receives.
//                          Every std::exception counts as ordinary; this is ours, and it
//                          remembers where it was raised for the console report.
//   JobCanceledException   the host cancelled the job. Not a std::exception, so handlers
//                          of ordinary failures let it pass while clean-up still runs.
#pragma once

#include <stdexcept>
#include <string>

namespace mlworker {

struct SourcePlace {
  const char* file = "";
  int line = 0;
  const char* function = "";

  static constexpr SourcePlace here(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                                    const char* function = __builtin_FUNCTION()) {
    return SourcePlace{file, line, function};
  }
};

class WorkerError : public std::runtime_error {
 public:
  explicit WorkerError(const std::string& text, SourcePlace where = SourcePlace::here())
      : std::runtime_error(text), where_(where) {}
  const SourcePlace& where() const { return where_; }

 private:
  SourcePlace where_;
};

class JobCanceledException {
 public:
  explicit JobCanceledException(SourcePlace where = SourcePlace::here()) : where_(where) {}
  const SourcePlace& where() const { return where_; }

 private:
  SourcePlace where_;
};

}  // namespace mlworker
