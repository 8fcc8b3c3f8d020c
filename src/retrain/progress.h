// What a training phase tells the host while it runs: it asks whether the job was
// cancelled and reports progress within the window its caller chose (scale_progress). In a
// run this is the job's JobControl; tests record the calls in order.
#pragma once

#include <string>

namespace mlworker::retrain {

class Progress {
 public:
  virtual ~Progress() = default;
  // Throws JobCanceledException when the host cancelled the job.
  virtual void stop_if_canceled() = 0;
  virtual void update(double progress, const std::string& message) = 0;
};

}  // namespace mlworker::retrain
