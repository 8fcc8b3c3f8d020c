// Reading the JSON the worker is handed (the request, model.json, the host's answers):
// strict UTF-8 with no byte-order mark, parsed keeping member order and the difference
// between integers and reals; a file must hold an object at its top level. A member
// named twice keeps its first place and its last value. Parsing takes time linear in
// the text's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.h"

namespace mlworker {

// How deep arrays and objects may nest ("[]" is 1 deep, "{"a": [1]}" 2). Text nested
// deeper is refused before any of it is built: the JSON library copies and compares
// values by recursion, one stack frame a level, so a hostile depth would overflow the
// stack. Anything a host or a model writes is a few levels deep.
inline constexpr std::size_t kMaxJsonNesting = 512;

// `what` names the file in failure texts ("request file", "model description"). With
// `max_bytes`, the file must also be a regular file of at most that size
// (read_regular_file).
Json read_json_object_file(const std::string& path, const std::string& what,
                           std::optional<std::uint64_t> max_bytes = std::nullopt);

// The same checks on bytes already read from `path`.
Json parse_json_object_bytes(const std::string& bytes, const std::string& path, const std::string& what);

// Parses JSON text held in memory; `what` names it in failure texts.
Json parse_json_text(const std::string& text, const std::string& what);

// Python's truth rule for a JSON value: false, 0, null and empty strings, arrays and
// objects are false; everything else is true.
bool json_truth(const Json& value);

}  // namespace mlworker
