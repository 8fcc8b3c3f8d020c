/*
 * Looks up members of a JSON object and hands them out as C++ types, throwing a WorkerError for
 * what does not fit. The typed readers all rest on require_member, so absence and a non-object are
 * refused before the type is checked.
 */
#include "common/json_members.h"

#include <limits>

#include "common/failure.h"

namespace mlworker {

// Returns the error and leaves the throwing to the caller. type_name() says "number" for integers
// and reals alike.
WorkerError wrong_type(const std::string& subject, const std::string& demand, const Json& value) {
  return WorkerError(subject + " must " + demand + ", not " + std::string(value.type_name()));
}

// The result refers into `object`, which must outlive it. A member holding null counts as present.
const Json& require_member(const Json& object, const std::string& name, const std::string& where) {
  if (!object.is_object()) throw WorkerError(where + " must be a JSON object to have the member '" + name + "'");
  const auto it = object.find(name);
  if (it == object.end()) throw WorkerError(where + " lacks the member '" + name + "'");
  return *it;
}

std::string require_string(const Json& object, const std::string& name, const std::string& where) {
  const Json& value = require_member(object, name, where);
  if (!value.is_string()) throw wrong_type(where + "'s member '" + name + "'", "be a string", value);
  return value.get<std::string>();
}

std::string require_path_string(const Json& object, const std::string& name, const std::string& where) {
  std::string text = require_string(object, name, where);
  refuse_nul_in_path(text, where + "'s member '" + name + "'");
  return text;
}

void refuse_nul_in_path(const std::string& text, const std::string& what) {
  if (text.find('\0') == std::string::npos) return;
  throw WorkerError(what + " holds a NUL character, which no path or URL may hold: " + to_json_text(Json(text)));
}

std::int64_t require_integer(const Json& object, const std::string& name, const std::string& where) {
  const Json& value = require_member(object, name, where);
  // True for signed and unsigned integers, false for reals and booleans.
  if (!value.is_number_integer()) throw WorkerError("The member '" + name + "' of " + where + " must be an integer");
  // The reader keeps integers beyond the signed range as unsigned; they would wrap.
  if (value.is_number_unsigned() &&
      value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // Without this refusal 18446744073709551615 would come out as -1.
    throw WorkerError("The member '" + name + "' of " + where + " is too large: " + to_json_text(value));
  }
  return value.get<std::int64_t>();
}

double require_number(const Json& object, const std::string& name, const std::string& where) {
  const Json& value = require_member(object, name, where);
  if (!value.is_number()) throw WorkerError("The member '" + name + "' of " + where + " must be a number");
  // Integers beyond 2^53 may be rounded here.
  return value.get<double>();
}

}  // namespace mlworker
