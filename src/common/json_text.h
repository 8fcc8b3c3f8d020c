// The one JSON text form the worker writes (model.json, label results, job-control values):
// a single line without a line end; ", " between elements and ": " after member names;
// members in insertion order; only printable ASCII, everything else as \u escapes of
// lowercase hex (UTF-16 units); integers in decimal; reals in the shortest form that
// reads back to the same double, plain from 1e-4 up to (not including) 1e16, otherwise
// with an exponent of at least two digits (1e-05, 1e+16).
// A value of any depth is written: the writer keeps its own stack rather than recursing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace mlworker {

using Json = nlohmann::ordered_json;

std::string to_json_text(const Json& value);
// The value's text as above, cut after `max_characters` with "..." added: for quoting a
// value that a request may make as long as it likes.
std::string shortened_json_text(const Json& value, std::size_t max_characters = 80);

// The shortest round-trip text of a double in the form above ("0.0", "1e-05").
std::string format_real(double value);

// Appends `text` as a quoted JSON string in the form above.
void append_json_string(std::string& out, const std::string& text);

}  // namespace mlworker
