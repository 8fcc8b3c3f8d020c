#include "common/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/file_error.h"
#include "platform/paths.h"

namespace mlworker {
namespace {

namespace fs = std::filesystem;

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// A relative path that, resolved lexically from `base` (a path inside the target, given
// as its components), stays inside the target directory. On Windows a name that starts
// with a drive ("C:\x", "C:x") is no relative path either, and '\' parts components as
// '/' does (so "\\host\x" starts at a root).
bool stays_inside(std::vector<std::string> base, const std::string& relative) {
  if (relative.empty() || platform::starts_at_a_root(relative)) return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of(platform::kPathSeparators, start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part == "..") {
      if (base.empty()) return false;
      base.pop_back();
    } else if (!part.empty() && part != ".") {
      base.push_back(part);
    }
    start = end + 1;
  }
  return true;
}

std::vector<std::string> parent_components(const std::string& member) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = member.find_first_of(platform::kPathSeparators, start);
    if (end == std::string::npos) break;
    const std::string part = member.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// `path` (absolute) with every link on the way followed as the file system stands now,
// the way the kernel would walk it; components that do not exist are taken as they
// stand, so a dangling link is judged by where it points. Nothing for a link loop.
std::optional<fs::path> resolve_links(const fs::path& path) {
  constexpr int kMaxLinks = 40;
  int links_followed = 0;
  // From the root on (on Windows with its drive: "C:" and then "users" would be
  // "C:users", a path relative to the drive's current directory).
  fs::path resolved = path.root_path();
  const fs::path below_root = path.relative_path();
  std::vector<fs::path> pending(below_root.begin(), below_root.end());
  std::reverse(pending.begin(), pending.end());
  while (!pending.empty()) {
    const fs::path part = pending.back();
    pending.pop_back();
    if (part.empty() || part == "/" || part == ".") continue;
    if (part == "..") {
      resolved = resolved.parent_path();
      continue;
    }
    const fs::path next = resolved / part;
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(next, error))) {
      resolved = next;
      continue;
    }
    const fs::path link = fs::read_symlink(next, error);
    if (error || ++links_followed > kMaxLinks) return std::nullopt;
    if (link.has_root_directory()) resolved = link.has_root_name() ? link.root_path() : resolved.root_path();
    const fs::path link_below_root = link.relative_path();
    std::vector<fs::path> link_parts(link_below_root.begin(), link_below_root.end());
    pending.insert(pending.end(), link_parts.rbegin(), link_parts.rend());
  }
  return resolved;
}

// Whether `path` really lies in `root` (itself fully resolved). Text alone cannot
// tell: "a/b/.." leaves the tree when "a/b" is a link to "..".
bool resolves_inside(const fs::path& path, const fs::path& root) {
  const std::optional<fs::path> resolved = resolve_links(path);
  if (!resolved) return false;
  const fs::path relative = resolved->lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

[[noreturn]] void refuse_member(const std::string& archive_path, const std::string& name, const std::string& why) {
  throw WorkerError("Archive " + archive_path + " holds a member that " + why + ": '" + name + "'");
}

// Checked before anything of the member is written; `target` is the resolved target.
void check_member(const std::string& archive_path, const fs::path& target, struct archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  const auto refuse = [&](const std::string& why) { refuse_member(archive_path, name, why); };
  if (!stays_inside({}, name)) refuse("would land outside its directory");
  // A hard link has no type of its own in a tar; it is whatever its target is.
  if (const char* link = archive_entry_hardlink(entry)) {
    if (!stays_inside({}, link) || !resolves_inside(target / platform::path_of(link), target))
      refuse("links outside its directory");
    return;
  }
  const auto type = archive_entry_filetype(entry);
  if (type == AE_IFLNK) {
    const char* link = archive_entry_symlink(entry);
    if (!link || !stays_inside(parent_components(name), link) ||
        !resolves_inside(target / platform::path_of(name).parent_path() / platform::path_of(link), target)) {
      refuse("links outside its directory");
    }
  }
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuse("is not a file, directory or link");
}

// A link can be harmless when written and lead outside once a later member turns a
// component of its path into a link; so every link is checked again at the end.
void check_links_after_extraction(const std::string& archive_path, const fs::path& target) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(target, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (it->is_symlink(error) && !resolves_inside(it->path(), target)) {
      refuse_member(archive_path, platform::utf8_of(it->path().lexically_relative(target)),
                    "links outside its directory");
    }
  }
  if (error) throw_file_error("check what was extracted from", archive_path, error);
}

// The bytes and members extracted so far, against the ceilings.
class ExtractionBudget {
 public:
  ExtractionBudget(const std::string& archive_path, const ExtractionLimits& limits)
      : archive_path_(archive_path), limits_(limits) {}

  void start_member() {
    done_ += member_end_;
    member_end_ = 0;
    if (++members_ > limits_.max_members) {
      throw WorkerError(fmt::format("Archive {} holds more than the {} members the worker extracts", archive_path_,
                                    limits_.max_members));
    }
  }
  // Each member's extent: its declared size first, then every block as it arrives
  // (a block's offset can leave a hole, which counts as well).
  void extend_member_to(std::int64_t end) {
    const auto extent = static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0));
    member_end_ = std::max(member_end_, extent);
    if (member_end_ > limits_.max_bytes || done_ > limits_.max_bytes - member_end_) {
      throw WorkerError(fmt::format("Archive {} expands to more than the {} bytes the worker extracts", archive_path_,
                                    limits_.max_bytes));
    }
  }

 private:
  const std::string& archive_path_;
  ExtractionLimits limits_;
  std::uint64_t members_ = 0;
  std::uint64_t done_ = 0;        // bytes of the members before this one
  std::uint64_t member_end_ = 0;  // the furthest byte of this member so far
};

// libarchive's text for the last failure of `a`; it has none for some failures.
std::string error_text(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

}  // namespace

void extract_tgz(const std::string& archive_path, const std::string& target_dir, const ExtractionLimits& limits) {
  // libarchive's own guards look at the whole path it writes, so the target is given to
  // it resolved: absolute, without links or "..". Member names are checked above.
  std::error_code error;
  const fs::path target = fs::canonical(platform::path_of(target_dir), error);
  if (error) throw_file_error("extract into", target_dir, error);
  ArchivePtr reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
#ifdef _WIN32
  // libarchive reads a narrow file name in the ANSI code page on Windows.
  const int opened = archive_read_open_filename_w(reader.get(), platform::to_wide(archive_path).c_str(), 1 << 16);
#else
  const int opened = archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16);
#endif
  if (opened != ARCHIVE_OK) {
    throw WorkerError("Cannot open archive " + archive_path + ": " + error_text(reader.get()));
  }
  ArchivePtr writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const auto fail = [&](struct archive* which) {
    throw WorkerError("Cannot extract archive " + archive_path + ": " + error_text(which));
  };

  ExtractionBudget budget(archive_path, limits);
  struct archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) fail(reader.get());
    check_member(archive_path, target, entry);
    budget.start_member();
    if (archive_entry_size_is_set(entry)) budget.extend_member_to(archive_entry_size(entry));
    const std::string member = archive_entry_pathname(entry);
#ifdef _WIN32
    // Paths are UTF-16 at the Windows API: libarchive takes them so.
    archive_entry_copy_pathname_w(entry, (target / fs::u8path(member)).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      archive_entry_copy_hardlink_w(entry, (target / fs::u8path(link)).c_str());
    }
#else
    archive_entry_set_pathname(entry, (target / member).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, (target / link).c_str());
    }
#endif
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) fail(writer.get());
    const void* block;
    size_t size;
    la_int64_t offset;
    while (true) {
      const int read_status = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read_status == ARCHIVE_EOF) break;
      if (read_status < ARCHIVE_WARN) fail(reader.get());
      budget.extend_member_to(offset + static_cast<la_int64_t>(size));
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) fail(writer.get());
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) fail(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) fail(writer.get());
  check_links_after_extraction(archive_path, target);
}

}  // namespace mlworker
