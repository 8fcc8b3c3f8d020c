// A value read once, ahead of the step that needs it: the value, or the failure that
// reading it raised, kept and raised when the value is first asked for. A reader can so
// take everything in at the start and still let each failure surface at the step where
// the host has always seen it.
#pragma once

#include <exception>
#include <optional>
#include <utility>

namespace mlworker {

template <typename T>
class ReadValue {
 public:
  // What `read()` returns, or what it throws.
  template <typename Read>
  static ReadValue of(Read read) {
    ReadValue value;
    try {
      value.value_.emplace(read());
    } catch (...) {
      value.failure_ = std::current_exception();
    }
    return value;
  }

  // The value; the failure of the read is raised instead.
  const T& get() const {
    if (failure_) std::rethrow_exception(failure_);
    return *value_;
  }
  // The value, which leaves this one; the failure of the read is raised instead.
  T take() {
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*value_);
  }
  // Whether the read succeeded.
  bool ok() const { return !failure_; }

 private:
  std::optional<T> value_;
  std::exception_ptr failure_;
};

}  // namespace mlworker
