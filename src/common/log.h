// The job log: one line per message on standard error, "LEVEL:mlworker:message".
// Messages below the threshold (warning until a job lowers it) are dropped. A fatal
// message does not stop anything; the failure that follows it does.
#pragma once

#include <string>

namespace mlworker {

enum class LogLevel { info = 0, warning = 1, error = 2, fatal = 3 };

void set_log_threshold(LogLevel level);
void log_message(LogLevel level, const std::string& message);

inline void log_info(const std::string& message) { log_message(LogLevel::info, message); }
inline void log_warning(const std::string& message) { log_message(LogLevel::warning, message); }
inline void log_error(const std::string& message) { log_message(LogLevel::error, message); }
inline void log_fatal(const std::string& message) { log_message(LogLevel::fatal, message); }

}  // namespace mlworker
