// The text of the ordinary failure a call ends with: the one way tests look at a
// WorkerError's text ("" when the call did not fail, so a check of the text fails too).
// EXPECT_THROW stays for checks of the kind alone (WorkerError, JobCanceledException).
#pragma once

#include <string>

#include "common/failure.h"

namespace mlworker::testing {

// Runs `use` and returns the WorkerError's text, or "" when it did not fail.
template <typename Use>
std::string failure_of(Use&& use) {
  try {
    use();
  } catch (const WorkerError& e) {
    return e.what();
  }
  return "";
}

}  // namespace mlworker::testing
