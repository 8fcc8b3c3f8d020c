// A fresh directory under the system's temp directory, removed with everything in it
// when the value goes out of scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#ifdef _WIN32
#include "common/random_id.h"
#endif

namespace mlworker::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mlworker_test") {
#ifdef _WIN32
    // No mkdtemp: a random name, created only when it is new.
    path_ = std::filesystem::temp_directory_path() / (prefix + "_" + random_uuid_hex());
    if (!std::filesystem::create_directory(path_)) {
      throw std::runtime_error("Cannot create a temporary directory " + path_.string());
    }
#else
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("Cannot create a temporary directory " + pattern);
    path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace mlworker::testing
