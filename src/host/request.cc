/*
 * Looks members up in the parsed request through the common helpers, passing "The request" as the
 * subject of their failure texts, and turns image identifiers into text and comparison keys.
 */
#include "host/request.h"

#include "common/failure.h"
#include "common/json_file.h"
#include "common/json_members.h"

namespace mlworker {

Json read_request(const std::string& path) { return read_json_object_file(path, "Request file"); }

std::string request_path_argument(const std::vector<std::string>& argv) {
  if (argv.size() < 2) throw WorkerError("No request file was given: the job needs the request path as its argument");
  return argv[1];
}

const Json& request_member(const Json& request, const std::string& name) {
  return require_member(request, name, "The request");
}

// Null stands for an absent member or a value that is no object; a member holding JSON null still
// gives a pointer, valid only while the object lives.
const Json* optional_member(const Json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

std::string request_string(const Json& request, const std::string& name) {
  return require_string(request, name, "The request");
}

std::string request_path(const Json& request, const std::string& name) {
  return require_path_string(request, name, "The request");
}

std::string image_id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return to_json_text(id);
  throw WorkerError("Image identifier " + to_json_text(id) + " is neither an integer nor a string");
}

// The integer 17 gives n:17 and the string gives s:17; other types throw in the text call.
std::string image_id_key(const Json& id) { return (id.is_string() ? "s:" : "n:") + image_id_text(id); }

}  // namespace mlworker
