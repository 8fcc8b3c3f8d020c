#include "launcher/library_loading.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace mlworker {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kLogNotInitialised =
    "WARNING: All log messages before absl::InitializeLog() is called are written to STDERR";

// absl's log lines start with the severity letter, month and day: "I1216 04:12:02.1 ...".
bool has_log_prefix(std::string_view line) {
  return line.size() > 6 && (line[0] == 'I' || line[0] == 'W' || line[0] == 'E' || line[0] == 'F') &&
         is_digit(line[1]) && is_digit(line[2]) && is_digit(line[3]) && is_digit(line[4]) && line[5] == ' ';
}

void write_all(int fd, const std::string& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error is gone; nothing more can be said there
    written += static_cast<size_t>(n);
  }
}

// Holds file descriptor 2 in an in-memory file for the object's lifetime; release()
// puts the real standard error back and returns what was written meanwhile. A file,
// not a pipe: a library that writes more than a pipe holds cannot block its own load.
class StandardErrorHold {
 public:
  StandardErrorHold() {
    memory_ = ::memfd_create("mlworker-stderr", MFD_CLOEXEC);
    if (memory_ < 0) return;
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(memory_, 2) < 0) {
      close_all();
      return;
    }
  }
  ~StandardErrorHold() { release(); }
  StandardErrorHold(const StandardErrorHold&) = delete;
  StandardErrorHold& operator=(const StandardErrorHold&) = delete;

  std::string release() {
    std::string captured;
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      char buffer[4096];
      for (off_t offset = 0;;) {
        const ssize_t n = ::pread(memory_, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        captured.append(buffer, static_cast<size_t>(n));
        offset += n;
      }
    }
    close_all();
    return captured;
  }

 private:
  void close_all() {
    if (saved_ >= 0) ::close(saved_);
    if (memory_ >= 0) ::close(memory_);
    saved_ = memory_ = -1;
  }
  int memory_ = -1;
  int saved_ = -1;
};

}  // namespace

std::string executable_directory() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return ".";
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

void* load_library_quietly(const std::string& path, std::string& error) {
  StandardErrorHold hold;
  void* library = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  const char* load_error = library ? nullptr : ::dlerror();
  if (!library) error = load_error ? load_error : "unknown error";
  write_all(2, without_start_up_lines(hold.release()));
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
