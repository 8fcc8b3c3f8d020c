#include "launcher/library_loading.h"

#include <cerrno>
#include <exception>
#include <string_view>

#include "platform/files.h"
#include "platform/held_output.h"
#include "platform/library.h"
#include "platform/process.h"

namespace mlworker {
namespace {

#ifdef _WIN32
constexpr char kDirectorySeparators[] = "\\/";
#else
constexpr char kDirectorySeparators[] = "/";
#endif

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kLogNotInitialised =
    "WARNING: All log messages before absl::InitializeLog() is called are written to STDERR";

// absl's log lines start with the severity letter, month and day: "I1216 04:12:02.1 ...".
bool has_log_prefix(std::string_view line) {
  return line.size() > 6 && (line[0] == 'I' || line[0] == 'W' || line[0] == 'E' || line[0] == 'F') &&
         is_digit(line[1]) && is_digit(line[2]) && is_digit(line[3]) && is_digit(line[4]) && line[5] == ' ';
}

void write_to_standard_error(const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const long long n = platform::write(2, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone; nothing more can be said there
    written += static_cast<size_t>(n);
  }
}

}  // namespace

std::string executable_directory() {
  const std::string path = platform::executable_path();
  const size_t slash = path.find_last_of(kDirectorySeparators);
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void* load_library_quietly(const std::string& path, std::string& error) {
  try {
    // TensorFlow takes its log threshold from the environment as it loads; its C
    // interface has no call that sets it.
    platform::set_environment("TF_CPP_MIN_LOG_LEVEL", "1");
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
  platform::HeldStandardError hold;
  void* library = platform::open_library(path, error);
  write_to_standard_error(without_start_up_lines(hold.release()));
  return library;
}

std::string without_start_up_lines(const std::string& captured) {
  std::string kept;
  bool in_info_message = false;  // an info message goes on over lines without a prefix
  size_t start = 0;
  while (start < captured.size()) {
    size_t end = captured.find('\n', start);
    end = end == std::string::npos ? captured.size() : end + 1;
    const std::string_view line(captured.data() + start, end - start);
    if (has_log_prefix(line)) in_info_message = line[0] == 'I';
    const bool drop = line.rfind(kLogNotInitialised, 0) == 0 || (in_info_message && !has_log_prefix(line)) ||
                      (has_log_prefix(line) && line[0] == 'I');
    if (!drop) kept.append(line);
    start = end;
  }
  return kept;
}

}  // namespace mlworker
