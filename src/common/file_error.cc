#include "common/file_error.h"

namespace mlworker {

void throw_file_error(const std::string& action, const std::string& path, int error_number, SourcePlace where) {
  // The generic category's text is strerror's, without strerror's shared buffer.
  throw_file_error(action, path, std::error_code(error_number, std::generic_category()), where);
}

void throw_file_error(const std::string& action, const std::string& path, const std::error_code& error,
                      SourcePlace where) {
  throw WorkerError("Cannot " + action + " " + path + ": " + error.message(), where);
}

void throw_file_error(const FileAction& what, int error_number, SourcePlace where) {
  throw_file_error(what.action, what.path, error_number, where);
}

}  // namespace mlworker
