#include "common/log.h"

#include <cstdio>

namespace mlworker {
namespace {
LogLevel threshold = LogLevel::warning;
}

void set_log_threshold(LogLevel level) { threshold = level; }

void log_message(LogLevel level, const std::string& message) {
  if (level < threshold) return;
  static const char* const kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
  std::fprintf(stderr, "%s:mlworker:%s\n", kNames[static_cast<int>(level)], message.c_str());
  std::fflush(stderr);
}

}  // namespace mlworker
