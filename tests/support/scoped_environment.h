// One variable of this process's environment set, or unset, for the value's lifetime;
// what it held before comes back when the value dies. A test that changes a setting
// thus sees the same result whatever the environment it was started in.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace mlworker::testing {

class ScopedEnvironment {
 public:
  // `value` nullopt unsets the variable.
  ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnvironment() {
    if (before_) {
      ::setenv(name_.c_str(), before_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace mlworker::testing
