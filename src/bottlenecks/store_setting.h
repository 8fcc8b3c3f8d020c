// What a request asks of the bottleneck store: its member `bottleneck_store`, which
// hosts that do not know it never send, so its absence means the default.
//
//   absent or true      the store, kDefaultLimitBytes
//   false               no store, silently
//   an integer n >= 1   the store, n MiB
//   anything else       (0, negative, a fraction, a text, ...) one warning, no store:
//                       a bad value never fails the job
//
// The member is read once, when the setting is made; the warning is told when the job
// asks for the limit, at the point where it opens the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.h"

namespace mlworker {
class Console;
}

namespace mlworker::bottlenecks {

class StoreSetting {
 public:
  // The member of `object` (a request, or a retrain's settings); `owner` names where it
  // stands in the warning ("The flag", "The request's").
  StoreSetting(const Json& object, const std::string& owner);

  // Whether a store is asked for; tells nothing.
  bool asks_for_store() const { return limit_.has_value(); }
  // The store's limit in bytes, or nullopt for no store; a bad value is told to
  // `console` as a warning.
  std::optional<std::uint64_t> limit(Console& console) const;

 private:
  std::optional<std::uint64_t> limit_;
  std::string warning_;  // empty when the value was one of those above
};

}  // namespace mlworker::bottlenecks
