// A retrain::Progress that records every call in order, as "stop_if_canceled" and
// "update <progress> <message>", and cancels from a chosen check on.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/failure.h"
#include "retrain/progress.h"

namespace mlworker::testing {

class RecordingProgress : public retrain::Progress {
 public:
  // From the n-th check (counting from 1) on, stop_if_canceled() throws JobCanceledException.
  void cancel_from_check(int n) { cancel_from_ = n; }

  void stop_if_canceled() override {
    calls.push_back("stop_if_canceled");
    if (cancel_from_ > 0 && ++checks_ >= cancel_from_) throw JobCanceledException();
  }
  void update(double progress, const std::string& message) override {
    calls.push_back(fmt::format("update {} {}", progress, message));
  }

  std::vector<std::string> updates() const {
    std::vector<std::string> only;
    for (const auto& call : calls) {
      if (call.rfind("update ", 0) == 0) only.push_back(call);
    }
    return only;
  }

  std::vector<std::string> calls;

 private:
  int cancel_from_ = 0;
  int checks_ = 0;
};

}  // namespace mlworker::testing
