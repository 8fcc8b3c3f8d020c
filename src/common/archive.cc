#include "common/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "common/failure.h"
#include "common/files.h"

namespace mlworker {
namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// A relative path that, resolved lexically from `base` (a path inside the target, given
// as its components), stays inside the target directory.
bool stays_inside(std::vector<std::string> base, const std::string& relative) {
  if (relative.empty() || relative[0] == '/') return false;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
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
    const size_t end = member.find('/', start);
    if (end == std::string::npos) break;
    const std::string part = member.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

void check_member(const std::string& archive_path, struct archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  const auto refuse = [&](const std::string& why) {
    throw WorkerError("Archive " + archive_path + " holds a member that " + why + ": '" + name + "'");
  };
  if (!stays_inside({}, name)) refuse("would land outside its directory");
  if (const char* link = archive_entry_hardlink(entry)) {
    if (!stays_inside({}, link)) refuse("links outside its directory");
  }
  if (archive_entry_filetype(entry) == AE_IFLNK) {
    const char* target = archive_entry_symlink(entry);
    if (!target || !stays_inside(parent_components(name), target)) refuse("links outside its directory");
  }
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) refuse("is not a file, directory or link");
}

}  // namespace

void extract_tgz(const std::string& archive_path, const std::string& target_dir) {
  // libarchive's own guards look at the whole path it writes, so the target is given to
  // it resolved: absolute, without links or "..". Member names are checked above.
  std::error_code error;
  const std::string target = std::filesystem::canonical(target_dir, error).string();
  if (error) throw WorkerError("Cannot extract into " + target_dir + ": " + error.message());
  ArchivePtr reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_filename(reader.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw WorkerError("Cannot open archive " + archive_path + ": " + archive_error_string(reader.get()));
  }
  ArchivePtr writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  const auto fail = [&](struct archive* which) {
    const char* text = archive_error_string(which);
    throw WorkerError("Cannot extract archive " + archive_path + ": " + (text ? text : "unknown error"));
  };

  struct archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) fail(reader.get());
    check_member(archive_path, entry);
    const std::string member = archive_entry_pathname(entry);
    archive_entry_set_pathname(entry, path_join(target, member).c_str());
    if (const char* link = archive_entry_hardlink(entry)) {
      archive_entry_set_hardlink(entry, path_join(target, link).c_str());
    }
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) fail(writer.get());
    const void* block;
    size_t size;
    la_int64_t offset;
    while (true) {
      const int read_status = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (read_status == ARCHIVE_EOF) break;
      if (read_status < ARCHIVE_WARN) fail(reader.get());
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) fail(writer.get());
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) fail(writer.get());
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) fail(writer.get());
}

}  // namespace mlworker
