#include "bottlenecks/store_setting.h"

#include <cctype>

#include <fmt/format.h>

#include "bottlenecks/bottleneck_store.h"
#include "common/console.h"

namespace mlworker::bottlenecks {
namespace {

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

std::optional<std::uint64_t> store_limit(const Json* member, const std::string& where, Console& console) {
  if (member == nullptr) return kDefaultLimitBytes;
  if (member->is_boolean()) {
    if (!member->get<bool>()) return std::nullopt;
    return kDefaultLimitBytes;
  }
  const std::optional<std::uint64_t> mib = whole_mib(*member);
  if (mib && *mib >= 1 && *mib <= kMaxMib) return *mib << kMibShift;
  std::string subject = where;
  if (!subject.empty()) subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
  console.warning(
      fmt::format("{} must be true, false or a whole number of MiB from 1 to {}, not {}; going on without "
                  "the bottleneck store",
                  subject, kMaxMib, shortened_json_text(*member)));
  return std::nullopt;
}

}  // namespace mlworker::bottlenecks
