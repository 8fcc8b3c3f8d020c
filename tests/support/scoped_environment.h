// One variable of this process's environment set, or unset, for the value's lifetime;
// what it held before comes back when the value dies. A test that changes a setting
// thus sees the same result whatever the environment it was started in. On Windows the
// variable is the C runtime's (_putenv_s), which is what getenv and tzset read there.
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
    set(value);
  }
  ~ScopedEnvironment() { set(before_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
#else
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }

  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace mlworker::testing
