// What a request asks of the bottleneck store: a member that hosts which do not know it
// never send, so its absence means the default.
//
//   absent or true      the store, kDefaultLimitBytes
//   false               no store, silently
//   an integer n >= 1   the store, n MiB
//   anything else       (0, negative, a fraction, a text, ...) one warning, no store:
//                       a bad value never fails the job
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.h"

namespace mlworker {
class Console;
}

namespace mlworker::bottlenecks {

// The store's limit in bytes, or nullopt for no store. `member` is the member's value or
// nullptr when absent; `where` names it in the warning ("the flag 'bottleneck_store'").
std::optional<std::uint64_t> store_limit(const Json* member, const std::string& where, Console& console);

}  // namespace mlworker::bottlenecks
