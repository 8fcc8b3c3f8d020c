#include "common/scoped_file_path.h"

#include "platform/files.h"

namespace mlworker {

ScopedFilePath::~ScopedFilePath() {
  if (!released_) platform::remove_at(platform::kCurrentDirectory, path_.c_str());
}

}  // namespace mlworker
