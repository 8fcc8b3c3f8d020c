#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "common/failure.h"

namespace mlworker::testing {
namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

void check(struct archive* a, int result, const std::string& what) {
  if (result < ARCHIVE_WARN) throw WorkerError(what + ": " + archive_error_string(a));
}

la_ssize_t append_to_string(struct archive*, void* out, const void* buffer, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

mode_t file_type(ArchiveMember::Kind kind) {
  switch (kind) {
    case ArchiveMember::Kind::directory: return AE_IFDIR;
    case ArchiveMember::Kind::symlink: return AE_IFLNK;
    case ArchiveMember::Kind::file:
    case ArchiveMember::Kind::hardlink: break;
  }
  return AE_IFREG;
}

}  // namespace

ArchiveMember file_member(std::string name, std::string content) {
  return {std::move(name), ArchiveMember::Kind::file, std::move(content)};
}
ArchiveMember directory_member(std::string name) { return {std::move(name), ArchiveMember::Kind::directory, ""}; }
ArchiveMember symlink_member(std::string name, std::string target) {
  return {std::move(name), ArchiveMember::Kind::symlink, std::move(target)};
}
ArchiveMember hardlink_member(std::string name, std::string target) {
  return {std::move(name), ArchiveMember::Kind::hardlink, std::move(target)};
}

std::string make_tgz(const std::vector<ArchiveMember>& members) {
  std::string bytes;
  ArchivePtr a(archive_write_new(), archive_write_free);
  check(a.get(), archive_write_set_format_pax_restricted(a.get()), "Cannot choose the tar format");
  check(a.get(), archive_write_add_filter_gzip(a.get()), "Cannot choose gzip compression");
  // Without the time of writing in the gzip header, equal members give equal bytes.
  check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr),
        "Cannot leave out the gzip timestamp");
  // Stand-in weights are random and barely compress; the fastest level saves most of the time.
  check(a.get(), archive_write_set_filter_option(a.get(), "gzip", "compression-level", "1"),
        "Cannot set the gzip level");
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1), "Cannot set the archive's block size");
  check(a.get(), archive_write_open2(a.get(), &bytes, nullptr, append_to_string, nullptr, nullptr),
        "Cannot start the archive");
  for (const ArchiveMember& member : members) {
    EntryPtr entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), member.name.c_str());
    archive_entry_set_filetype(entry.get(), file_type(member.kind));
    archive_entry_set_perm(entry.get(), member.kind == ArchiveMember::Kind::directory ? 0755 : 0644);
    archive_entry_set_mtime(entry.get(), 1449273600, 0);
    const bool has_data = member.kind == ArchiveMember::Kind::file;
    archive_entry_set_size(entry.get(), has_data ? static_cast<la_int64_t>(member.content.size()) : 0);
    if (member.kind == ArchiveMember::Kind::symlink) archive_entry_set_symlink(entry.get(), member.content.c_str());
    if (member.kind == ArchiveMember::Kind::hardlink) archive_entry_set_hardlink(entry.get(), member.content.c_str());
    check(a.get(), archive_write_header(a.get(), entry.get()), "Cannot write the header of " + member.name);
    if (has_data && !member.content.empty()) {
      const la_ssize_t written = archive_write_data(a.get(), member.content.data(), member.content.size());
      if (written != static_cast<la_ssize_t>(member.content.size())) {
        throw WorkerError("Cannot write the data of " + member.name + ": " + archive_error_string(a.get()));
      }
    }
  }
  check(a.get(), archive_write_close(a.get()), "Cannot finish the archive");
  return bytes;
}

std::string make_tgz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<ArchiveMember> members;
  for (const auto& [name, content] : files) members.push_back(file_member(name, content));
  return make_tgz(members);
}

std::vector<ArchiveMember> read_tgz(const std::string& bytes) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  check(a.get(), archive_read_support_filter_gzip(a.get()), "Cannot read gzip");
  check(a.get(), archive_read_support_format_tar(a.get()), "Cannot read tar");
  check(a.get(), archive_read_open_memory(a.get(), bytes.data(), bytes.size()), "Cannot open the archive");
  std::vector<ArchiveMember> members;
  struct archive_entry* entry = nullptr;
  int result;
  while ((result = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK || result == ARCHIVE_WARN) {
    ArchiveMember member;
    member.name = archive_entry_pathname(entry);
    if (const char* target = archive_entry_hardlink(entry)) {
      member.kind = ArchiveMember::Kind::hardlink;
      member.content = target;
    } else if (archive_entry_filetype(entry) == AE_IFLNK) {
      member.kind = ArchiveMember::Kind::symlink;
      member.content = archive_entry_symlink(entry);
    } else if (archive_entry_filetype(entry) == AE_IFDIR) {
      member.kind = ArchiveMember::Kind::directory;
    } else {
      char buffer[65536];
      la_ssize_t n;
      while ((n = archive_read_data(a.get(), buffer, sizeof buffer)) > 0) member.content.append(buffer, n);
      check(a.get(), static_cast<int>(n), "Cannot read the data of " + member.name);
    }
    members.push_back(std::move(member));
  }
  check(a.get(), result, "Cannot read the archive");
  return members;
}

}  // namespace mlworker::testing
