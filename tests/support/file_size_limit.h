// Files larger than `bytes` cannot be written in this process while the value lives: a
// write past the limit fails with EFBIG, as on a full disk (SIGXFSZ is ignored
// meanwhile). The limit binds root as it binds anyone, where the modes of a directory
// do not.
//
// Windows has no limit of file sizes per process: there the value refuses to be made,
// and the Windows test programs leave out the cases that need one.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <stdexcept>
#else
#include <sys/resource.h>

#include <csignal>
#endif

namespace mlworker::testing {

#ifdef _WIN32
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t) { throw std::logic_error("Windows has no limit of file sizes per process"); }
};
#else
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};
#endif

}  // namespace mlworker::testing
