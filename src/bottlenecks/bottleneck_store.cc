#include "bottlenecks/bottleneck_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "bottlenecks/shard_eviction.h"
#include "bottlenecks/store_entry.h"
#include "common/console.h"
#include "common/file_descriptor.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "common/random_id.h"

namespace mlworker::bottlenecks {
namespace {

std::string reason(int error_number) {
  if (error_number == ELOOP) return "a link stands there";
  return std::error_code(error_number, std::generic_category()).message();
}

// The store directory at `path`, made when missing and `create`; closed, with errno set,
// when it cannot be opened as a directory of its own (a link there is refused).
FileDescriptor open_store_directory(const std::string& path, bool create) {
  if (create && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return {};
  return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why the store directory at `path` could not be opened, the open having failed with
// `error_number`: O_DIRECTORY answers a link with ENOTDIR, so look.
std::string why_not_a_store(const std::string& path, int error_number) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && !S_ISDIR(named.st_mode)) {
    return S_ISLNK(named.st_mode) ? reason(ELOOP) : "it is not a directory";
  }
  return reason(error_number);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Reads up to `size` bytes from the start of `fd`; fewer when the file ends first.
// False, with errno set, when a read fails.
bool read_start(int fd, std::size_t size, std::string& bytes) {
  bytes.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return true;
}

// Moves aside anything that stands at an entry's name and is no file (a directory
// left by hand): a rename cannot replace it.
bool rename_over(int shard_fd, const std::string& from, const std::string& to) {
  if (::renameat(shard_fd, from.c_str(), shard_fd, to.c_str()) == 0) return true;
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
  if (!remove_tree_at(shard_fd, to)) return false;
  return ::renameat(shard_fd, from.c_str(), shard_fd, to.c_str()) == 0;
}

// Writes `bytes` to a fresh temporary in the shard and renames it to `name`; 0, or the
// errno of the step that failed, with the temporary gone. `taken` is what the entry
// takes on disk.
int write_entry(int shard_fd, const std::string& name, const std::string& bytes, std::uint64_t& taken) {
  const std::string temporary = ".tmp." + random_uuid_hex();
  FileDescriptor file(
      ::openat(shard_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.is_open()) return errno;
  struct stat written {};
  if (write_all(file.get(), bytes) && ::fstat(file.get(), &written) == 0 && file.close() &&
      rename_over(shard_fd, temporary, name)) {
    taken = disk_bytes(written);
    return 0;
  }
  const int error = errno;
  ::unlinkat(shard_fd, temporary.c_str(), 0);
  return error;
}

std::string kind_fault(mode_t mode) {
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is no regular file";
}

struct Shard {
  bool measured = false;
  std::uint64_t bytes = 0;  // what its entries take, as far as this object knows
};

}  // namespace

struct BottleneckStore::State {
  std::string path;
  EntryIdentity identity;  // the computation and value count; the image digest unused
  std::uint64_t share = 0;
  Console& console;
  FileDescriptor directory;
  bool writing = true;
  bool warned_reading = false;
  std::array<Shard, kShardCount> shards{};

  std::optional<std::vector<float>> find(const Sha256Digest& image);
  void keep(const Sha256Digest& image, const std::vector<float>& values);
  FileDescriptor open_shard(const std::string& shard, bool create);
  bool reopen_when_replaced(bool create);
  std::optional<std::vector<float>> discard(int shard_fd, const EntryPlace& place, int file_fd,
                                            const std::string& fault);
  void stop_writing(const std::string& why);
  void cannot_read(const std::string& why);
};

std::unique_ptr<BottleneckStore> BottleneckStore::open(const std::string& user_data_dir,
                                                       const Sha256Digest& computation, std::size_t value_count,
                                                       std::uint64_t limit_bytes, Console& console) {
  const std::string path = path_join(user_data_dir, kStoreDirectory);
  try {
    if (value_count == 0 || value_count > kMaxEntryValues) {
      console.warning(
          fmt::format("The bottleneck store {} cannot keep entries of {} values (1 to {}); going on "
                      "without it",
                      path, value_count, kMaxEntryValues));
      return nullptr;
    }
    FileDescriptor directory = open_store_directory(path, true);
    if (!directory.is_open()) {
      console.warning(fmt::format("Cannot use the bottleneck store {} ({}); going on without it", path,
                                  why_not_a_store(path, errno)));
      return nullptr;
    }
    auto state = std::unique_ptr<State>(
        new State{path, {computation, {}, value_count}, limit_bytes / kShardCount, console, std::move(directory)});
    return std::unique_ptr<BottleneckStore>(new BottleneckStore(std::move(state)));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    console.warning(fmt::format("Cannot use the bottleneck store {} ({}); going on without it", path, e.what()));
    return nullptr;
  }
}

BottleneckStore::BottleneckStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
BottleneckStore::~BottleneckStore() = default;

const std::string& BottleneckStore::directory() const { return state_->path; }

std::optional<std::vector<float>> BottleneckStore::find(const Sha256Digest& image) {
  try {
    return state_->find(image);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    state_->cannot_read(e.what());
    return std::nullopt;
  }
}

void BottleneckStore::keep(const Sha256Digest& image, const std::vector<float>& values) {
  if (!state_->writing || values.size() != state_->identity.value_count) return;
  try {
    state_->keep(image, values);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    state_->stop_writing(e.what());
  }
}

std::optional<std::vector<float>> BottleneckStore::State::find(const Sha256Digest& image) {
  const EntryPlace place = entry_place(identity.computation, image);
  const FileDescriptor shard = open_shard(place.shard, false);
  if (!shard.is_open()) {
    if (errno != ENOENT) cannot_read(reason(errno));
    return std::nullopt;
  }
  const FileDescriptor file(
      ::openat(shard.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ELOOP) return discard(shard.get(), place, -1, "is a link");
    if (errno != ENOENT) cannot_read(reason(errno));
    return std::nullopt;
  }
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) {
    cannot_read(reason(errno));
    return std::nullopt;
  }
  if (S_ISDIR(opened.st_mode)) return discard(shard.get(), place, file.get(), "is a directory");
  if (!S_ISREG(opened.st_mode)) return discard(shard.get(), place, file.get(), kind_fault(opened.st_mode));
  const EntryIdentity wanted{identity.computation, image, identity.value_count};
  const std::size_t size = entry_size(wanted.value_count);
  if (static_cast<std::uint64_t>(opened.st_size) != size) {
    return discard(shard.get(), place, file.get(),
                   wrong_size_fault(static_cast<std::uint64_t>(opened.st_size), wanted.value_count));
  }
  std::string bytes;
  if (!read_start(file.get(), size, bytes)) {
    cannot_read(reason(errno));
    return std::nullopt;
  }
  std::string fault;
  std::optional<std::vector<float>> values = decode_entry(bytes, wanted, fault);
  if (!values) return discard(shard.get(), place, file.get(), fault);
  // Renewed as used; an entry this process may not touch just ages.
  ::futimens(file.get(), nullptr);
  return values;
}

void BottleneckStore::State::keep(const Sha256Digest& image, const std::vector<float>& values) {
  const EntryIdentity entry{identity.computation, image, identity.value_count};
  const EntryPlace place = entry_place(entry.computation, entry.image);
  const std::string bytes = encode_entry(entry, values);
  const FileDescriptor shard = open_shard(place.shard, true);
  if (!shard.is_open()) return stop_writing(reason(errno));
  Shard& known = shards[std::strtoul(place.shard.c_str(), nullptr, 16)];
  if (!known.measured) {
    known.bytes = measure_shard(shard.get());
    known.measured = true;
  }
  std::uint64_t taken = 0;
  if (const int error = write_entry(shard.get(), place.name, bytes, taken)) return stop_writing(reason(error));
  known.bytes += taken;
  if (known.bytes <= share) return;
  if (const std::optional<std::uint64_t> left = fit_shard(shard.get(), share)) known.bytes = *left;
}

FileDescriptor BottleneckStore::State::open_shard(const std::string& shard, bool create) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == 1;
    if (create && ::mkdirat(directory.get(), shard.c_str(), 0755) != 0 && errno != EEXIST) {
      // The store directory itself was removed under us.
      if (errno == ENOENT && !last && reopen_when_replaced(true)) continue;
      return {};
    }
    FileDescriptor opened(::openat(directory.get(), shard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.is_open() || last) return opened;
    const int error = errno;
    if (error == ENOENT && reopen_when_replaced(create)) continue;
    // Something that is no directory holds the shard's name: it goes when writing.
    if ((error == ENOTDIR || error == ELOOP) && create && ::unlinkat(directory.get(), shard.c_str(), 0) == 0) continue;
    errno = error;
    return opened;
  }
}

bool BottleneckStore::State::reopen_when_replaced(bool create) {
  const int error = errno;
  struct stat named {};
  struct stat held {};
  const bool named_exists = ::lstat(path.c_str(), &named) == 0;
  if ((named_exists && ::fstat(directory.get(), &held) == 0 && same_file(named, held)) || (!named_exists && !create)) {
    errno = error;
    return false;
  }
  FileDescriptor fresh = open_store_directory(path, create);
  if (!fresh.is_open()) {
    errno = error;
    return false;
  }
  directory = std::move(fresh);
  shards = {};
  return true;
}

std::optional<std::vector<float>> BottleneckStore::State::discard(int shard_fd, const EntryPlace& place, int file_fd,
                                                                  const std::string& fault) {
  const std::string& name = place.name;
  std::string outcome = "removed it";
  // A file is removed only while the name still holds it: a writer may have put a whole
  // entry there since it was opened.
  if (file_fd >= 0 && !still_names(shard_fd, name, file_fd)) {
    outcome = "another worker has replaced it since";
  } else if (!remove_tree_at(shard_fd, name)) {
    outcome = "cannot remove it (" + reason(errno) + ")";
  }
  console.warning(fmt::format("The bottleneck store's entry {}/{}/{} {}; {}", path, place.shard, name, fault, outcome));
  return std::nullopt;
}

void BottleneckStore::State::stop_writing(const std::string& why) {
  writing = false;
  console.warning(fmt::format("Cannot keep bottlenecks in {} ({}); going on without keeping them", path, why));
}

void BottleneckStore::State::cannot_read(const std::string& why) {
  if (warned_reading) return;
  warned_reading = true;
  console.warning(
      fmt::format("Cannot read bottlenecks from {} ({}); going on without those it cannot read", path, why));
}

}  // namespace mlworker::bottlenecks
