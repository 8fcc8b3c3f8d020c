#include "bottlenecks/store_setting.h"

#include <fmt/format.h>

#include "bottlenecks/bottleneck_store.h"
#include "common/console.h"

namespace mlworker::bottlenecks {
namespace {

constexpr const char* kMember = "bottleneck_store";
constexpr int kMibShift = 20;
// The most MiB whose bytes fit in 63 bits.
constexpr std::uint64_t kMaxMib = (std::uint64_t{1} << (63 - kMibShift)) - 1;
std::optional<std::uint64_t> whole_mib(const Json& member) {
  if (member.is_number_unsigned()) return member.get<std::uint64_t>();
  if (member.is_number_integer() && member.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(member.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

StoreSetting::StoreSetting(const Json& object, const std::string& owner) {
  const auto it = object.is_object() ? object.find(kMember) : object.end();
  if (!object.is_object() || it == object.end()) {
    limit_ = kDefaultLimitBytes;
    return;
  }
  const Json& member = *it;
  if (member.is_boolean()) {
    if (member.get<bool>()) limit_ = kDefaultLimitBytes;
    return;
  }
  const std::optional<std::uint64_t> mib = whole_mib(member);
  if (mib && *mib >= 1 && *mib <= kMaxMib) {
    limit_ = *mib << kMibShift;
    return;
  }
  warning_ = fmt::format(
      "{} '{}' must be true, false or a whole number of MiB from 1 to {}, not {}; going on without the "
      "bottleneck store",
      owner, kMember, kMaxMib, shortened_json_text(member));
}

std::optional<std::uint64_t> StoreSetting::limit(Console& console) const {
  if (!warning_.empty()) console.warning(warning_);
  return limit_;
}

}  // namespace mlworker::bottlenecks
