// A FIFO at `path`, for cases where something that is no regular file must be refused.
// Windows keeps no FIFO in its file system: there the call fails, and the Windows test
// programs leave out the cases that need one.
#pragma once

#include <stdexcept>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace mlworker::testing {

inline void make_fifo(const std::string& path) {
#ifdef _WIN32
  throw std::logic_error("Windows has no FIFOs, so none at " + path);
#else
  if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed for " + path);
#endif
}

}  // namespace mlworker::testing
