// The job request: a JSON object read once at the start of a job and never changed.
// Members are looked up when first needed, so a missing one fails at that moment,
// with a text naming it.
#pragma once

#include <string>
#include <vector>

#include "common/json_text.h"

namespace mlworker {

Json read_request(const std::string& path);

// The request path among a job's arguments: the first after the program path.
std::string request_path_argument(const std::vector<std::string>& argv);

// A required member of the request, or a WorkerError naming it.
const Json& request_member(const Json& request, const std::string& name);
std::string request_string(const Json& request, const std::string& name);
// A member a host may leave out, or nullptr.
const Json* optional_member(const Json& object, const std::string& name);
// A required string member that becomes a path or a URL: one holding a NUL character
// is refused as well (require_path_string).
std::string request_path(const Json& request, const std::string& name);

// Image identifiers are JSON integers or strings. Their one text form (URLs, file names,
// table keys, result members): a string unchanged, an integer in plain decimal. Any
// other JSON type is refused.
std::string image_id_text(const Json& id);

// A key under which identifiers compare as JSON values: the integer 17 and the string
// "17" share a text form but not a key.
std::string image_id_key(const Json& id);

}  // namespace mlworker
