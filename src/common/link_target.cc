#include "common/link_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/file_error.h"
#include "common/files.h"

namespace mlworker {
namespace fs = std::filesystem;

namespace {

// The target of the link `path`, or nothing when `path` is no link (or cannot be read
// as one: what is missing or unreachable fails later, when the file is created).
std::optional<std::string> link_target(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return std::nullopt;
  std::vector<char> buffer(static_cast<size_t>(status.st_size) + 1);
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    // A link that grew since lstat fills the buffer: read it again, larger.
    if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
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
    current = fs::path(*target).is_absolute() ? *target : (fs::path(current).parent_path() / *target).string();
  }
}

void write_file_through_links(const std::string& path, const std::string& bytes) {
  const std::string target = final_link_target(path);
  const std::string named = target == path ? path : path + " (a link to " + target + ")";
  Staging staging;
  staging.creation_failure = FileAction{"write " + named + " into the directory", directory_of(target)};
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    staging.permissions = existing.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO);
  }
  StagedFile file(target, bytes, staging);
  file.put_in_place();
  flush_directory_of(target);
}

}  // namespace mlworker
