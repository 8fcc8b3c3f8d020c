// Required members of a JSON object read with their type, for everything the worker is
// handed (the request, job-control parameters, model.json). A missing member, or one of
// the wrong type, is a WorkerError that names the member and `where` it was looked for
// ("The request", "model.json"), so the host learns what to fix.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.h"
#include "common/json_text.h"

namespace mlworker {

// The refusal of a value of the wrong kind: "<subject> must <demand>, not <its JSON type>",
// as in "The request's 'model_name' must be a string, not number" (subject "The request's
// 'model_name'", demand "be a string").
WorkerError wrong_type(const std::string& subject, const std::string& demand, const Json& value);

// The member `name` of `object`, or a WorkerError "<where> lacks the member '<name>'".
const Json& require_member(const Json& object, const std::string& name, const std::string& where);

// The member as a string: "<where>'s member '<name>' must be a string, not <type>".
std::string require_string(const Json& object, const std::string& name, const std::string& where);

// The member as a string that becomes a path, a URL or a file name. The system reads
// such text only up to a NUL character (an output file "out\u0000/../x.json" would be
// written as "out"), so one is refused as well: refuse_nul_in_path below.
std::string require_path_string(const Json& object, const std::string& name, const std::string& where);

// Refuses text that becomes a path, a URL or a file name when it holds a NUL character:
// "<what> holds a NUL character, which no path or URL may hold: <the text as JSON>".
// `what` names where it came from ("The request's member 'output_file'").
void refuse_nul_in_path(const std::string& text, const std::string& what);

// The member as a JSON integer (a real such as 299.0 is refused): "The member '<name>'
// of <where> must be an integer".
std::int64_t require_integer(const Json& object, const std::string& name, const std::string& where);

// The member as a number, integer or real, widened to a double: "The member '<name>' of
// <where> must be a number". Booleans are not numbers.
double require_number(const Json& object, const std::string& name, const std::string& where);

}  // namespace mlworker
