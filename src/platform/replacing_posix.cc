/*
 * Hands both calls straight to the system, whose result and errno reach the caller unchanged.
 */
#include <unistd.h>

#include <cstdio>

#include "platform/replacing.h"

namespace mlworker::platform {

int replace_file(const char* from, const char* to) { return std::rename(from, to); }

int hard_link(const char* existing, const char* new_name) { return ::link(existing, new_name); }

}  // namespace mlworker::platform
