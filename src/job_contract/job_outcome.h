// How a job ended, as a value: it returned a status, it failed (an ordinary failure),
// or the host cancelled it. The jobs run behind a plain C entry in a library of their
// own, so their exceptions are turned into this value on their side of it and the
// launcher never sees one.
#pragma once

#include <functional>
#include <string>

namespace mlworker {

struct JobOutcome {
  enum class Kind { returned, failed, canceled };
  Kind kind = Kind::returned;
  int status = 0;     // when returned
  std::string type;   // when failed or canceled: the exception's type,
  std::string text;   // its text,
  std::string where;  // and the place it was raised ("file:line in function")
  // A run of the job outlived its time limit and goes on: nothing can stop it, so the
  // process ends with _exit instead of returning through static destructors.
  bool runs_left_running = false;

  static JobOutcome returned_status(int status) { return JobOutcome{Kind::returned, status, {}, {}, {}}; }
};

// Runs `job` and describes how it ended. Every std::exception is an ordinary failure;
// a JobCanceledException is a cancellation; anything else passes on untouched.
JobOutcome run_catching(const std::function<int()>& job);

}  // namespace mlworker
