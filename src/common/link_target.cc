#include "common/link_target.h"

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/file_error.h"
#include "common/files.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace mlworker {
namespace fs = std::filesystem;

namespace {

// The target of the link `path`, or nothing when `path` is no link (or cannot be read
// as one: what is missing or unreachable fails later, when the file is created).
std::optional<std::string> link_target(const std::string& path) {
  platform::FileStatus status;
  if (platform::status_at(platform::kCurrentDirectory, path.c_str(), status) != 0 ||
      status.kind != platform::FileKind::link) {
    return std::nullopt;
  }
  std::string target;
  if (platform::read_link(path.c_str(), target) != 0) return std::nullopt;
  return target;
}

}  // namespace

std::string final_link_target(const std::string& path) {
  std::string current = path;
  for (int links = 0;; ++links) {
    const std::optional<std::string> target = link_target(current);
    if (!target) return current;
    if (links == kMaxLinksInARow) throw_file_error("write", path, ELOOP);
    // Joined, not normalised: the system reads ".." after the directory's own links,
    // as it does when it follows the link itself.
    current = platform::path_of(*target).is_absolute()
                  ? *target
                  : platform::utf8_of(platform::path_of(current).parent_path() / platform::path_of(*target));
  }
}

void write_file_through_links(const std::string& path, const std::string& bytes) {
  const std::string target = final_link_target(path);
  const std::string named = target == path ? path : path + " (a link to " + target + ")";
  Staging staging;
  staging.creation_failure = FileAction{"write " + named + " into the directory", directory_of(target)};
  platform::FileStatus existing;
  if (platform::status_following_links(target.c_str(), existing) == 0 && existing.kind == platform::FileKind::regular) {
    staging.permissions = existing.permissions;
  }
  StagedFile file(target, bytes, staging);
  file.put_in_place();
  flush_directory_of(target);
}

}  // namespace mlworker
