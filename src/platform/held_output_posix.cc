/*
 * Swaps descriptor 2 for an in-memory file and keeps a duplicate of the real one; release, also
 * run by the destructor, restores it before reading. A null state_ means nothing is held, so a
 * second release gives an empty string.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/held_output.h"

namespace mlworker::platform {

struct HeldStandardError::State {
  int memory = -1;
  int saved = -1;
};

HeldStandardError::HeldStandardError() {
  const int memory = ::memfd_create("mlworker-stderr", MFD_CLOEXEC);
  if (memory < 0) return;
  // Numbered 3 or higher, so the copy cannot occupy a standard descriptor.
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::dup2(memory, 2) < 0) {
    if (saved >= 0) ::close(saved);
    ::close(memory);
    return;
  }
  state_ = std::make_unique<State>(State{memory, saved});
}

HeldStandardError::~HeldStandardError() { release(); }

std::string HeldStandardError::release() {
  std::string captured;
  if (!state_) return captured;
  ::dup2(state_->saved, 2);
  char buffer[4096];
  for (off_t offset = 0;;) {
    // Reads by explicit offset, since the file's own position stands where the writers left it.
    const ssize_t n = ::pread(state_->memory, buffer, sizeof buffer, offset);
    if (n <= 0) break;
    captured.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  ::close(state_->saved);
  ::close(state_->memory);
  state_.reset();
  return captured;
}

}  // namespace mlworker::platform
