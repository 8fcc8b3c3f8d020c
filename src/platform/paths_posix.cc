/*
 * Reserves nothing: each name passes, even an empty one.
 */
#include "platform/paths.h"

namespace mlworker::platform {

bool is_reserved_file_name(const std::string&) { return false; }

}  // namespace mlworker::platform
