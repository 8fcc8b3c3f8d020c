// The entries a bottleneck store under a data directory holds (its temporaries and lock
// files left out), for tests that check what a run kept.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "bottlenecks/bottleneck_store.h"

namespace mlworker::testing {

inline std::size_t count_store_entries(const std::string& user_data_dir) {
  const std::filesystem::path store = std::filesystem::path(user_data_dir) / bottlenecks::kStoreDirectory;
  std::size_t count = 0;
  if (!std::filesystem::exists(store)) return 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(store)) {
    if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') ++count;
  }
  return count;
}

}  // namespace mlworker::testing
