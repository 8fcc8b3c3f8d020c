// A status of TensorFlow's C interface, owned, and the one place its outcome becomes a
// failure of ours. Included only inside src/tf/. A status moved from is used no more.
#pragma once

#include <string>
#include <utility>

#include "common/failure.h"
#include "tensorflow/c/tf_status.h"

namespace mlworker::tf {

class LibraryStatus {
 public:
  LibraryStatus() : status_(TF_NewStatus()) {}
  ~LibraryStatus() {
    if (status_ != nullptr) TF_DeleteStatus(status_);
  }
  LibraryStatus(LibraryStatus&& other) noexcept : status_(other.status_) { other.status_ = nullptr; }
  LibraryStatus& operator=(LibraryStatus&& other) noexcept {
    std::swap(status_, other.status_);
    return *this;
  }
  LibraryStatus(const LibraryStatus&) = delete;
  LibraryStatus& operator=(const LibraryStatus&) = delete;

  // For the call that fills it in.
  TF_Status* get() const { return status_; }

  bool ok() const { return TF_GetCode(status_) == TF_OK; }
  TF_Code code() const { return TF_GetCode(status_); }
  std::string message() const { return TF_Message(status_); }

  // A WorkerError "<what>: <the library's message>" unless the call succeeded.
  void check(const std::string& what, SourcePlace where = SourcePlace::here()) const {
    if (!ok()) throw WorkerError(what + ": " + message(), where);
  }
  // The same with the library's text alone, for failures that must reach the host as the
  // library words them.
  void check_library(SourcePlace where = SourcePlace::here()) const {
    if (!ok()) throw WorkerError(message(), where);
  }

 private:
  TF_Status* status_;
};

}  // namespace mlworker::tf
