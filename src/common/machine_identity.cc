#include "common/machine_identity.h"

#include <algorithm>

#include "common/files.h"
#include "platform/process.h"

namespace mlworker {
namespace {

constexpr std::uint64_t kMaxMachineIdBytes = 4096;

bool is_one_visible_word(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
}

std::optional<std::string> machine_id(const std::string& machine_id_file) {
  try {
    const std::string bytes = read_regular_file(machine_id_file, kMaxMachineIdBytes, "Machine id");
    const std::string first_line = bytes.substr(0, bytes.find('\n'));
    if (is_one_visible_word(first_line)) return first_line;
  } catch (const std::exception&) {
    // Unreadable: the host name serves.
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> this_machine(const std::string& machine_id_file) {
  if (const auto guid = platform::machine_guid()) return "machine-guid " + *guid;
  if (const auto id = machine_id(machine_id_file)) return "machine-id " + *id;
  if (const auto name = platform::host_name()) return "host-name " + *name;
  return std::nullopt;
}

}  // namespace mlworker
