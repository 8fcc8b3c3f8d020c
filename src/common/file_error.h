// One text for every file-system failure, naming what was being done and to what:
//
//   Cannot <action> <path>: <reason>
//
// where the reason is the system's description of the error (as strerror gives it).
// Every errno and std::error_code from the file system becomes a failure through here;
// no caller builds this text by hand.
#pragma once

#include <string>
#include <system_error>

#include "common/failure.h"

namespace mlworker {

// The action and path a failure names, for code that fails on behalf of its caller
// (a temporary file made for a move fails as the move).
struct FileAction {
  std::string action;
  std::string path;
};

// Throws a WorkerError with the text above, remembering the caller's place.
[[noreturn]] void throw_file_error(const std::string& action, const std::string& path, int error_number,
                                   SourcePlace where = SourcePlace::here());
[[noreturn]] void throw_file_error(const std::string& action, const std::string& path, const std::error_code& error,
                                   SourcePlace where = SourcePlace::here());
[[noreturn]] void throw_file_error(const FileAction& what, int error_number, SourcePlace where = SourcePlace::here());

}  // namespace mlworker
