#include "bottlenecks/bottleneck_store.h"

#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>

#include <fmt/format.h>

#include "bottlenecks/shard_eviction.h"
#include "bottlenecks/shard_ledger.h"
#include "bottlenecks/store_entry.h"
#include "common/console.h"
#include "common/file_descriptor.h"
#include "common/file_lock.h"
#include "common/files.h"
#include "common/random_id.h"
#include "platform/files.h"

namespace mlworker::bottlenecks {
namespace {

std::string reason(int error_number) {
  if (error_number == ELOOP) return "a link stands there";
  return std::error_code(error_number, std::generic_category()).message();
}

// The store directory at `path`, made when missing and `create`; closed, with errno set,
// when it cannot be opened as a directory of its own (a link there is refused).
FileDescriptor open_store_directory(const std::string& path, bool create) {
  if (create && platform::make_directory_at(platform::kCurrentDirectory, path.c_str()) != 0 && errno != EEXIST)
    return {};
  return FileDescriptor(
      platform::open_at(platform::kCurrentDirectory, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Why the store directory at `path` could not be opened, the open having failed with
// `error_number`: O_DIRECTORY answers a link with ENOTDIR, so look.
std::string why_not_a_store(const std::string& path, int error_number) {
  platform::FileStatus named;
  if (platform::status_at(platform::kCurrentDirectory, path.c_str(), named) == 0 &&
      named.kind != platform::FileKind::directory) {
    return named.kind == platform::FileKind::link ? reason(ELOOP) : "it is not a directory";
  }
  return reason(error_number);
}

// Reads up to `size` bytes from the start of `fd`; fewer when the file ends first.
// False, with errno set, when a read fails.
bool read_start(int fd, std::size_t size, std::string& bytes) {
  bytes.assign(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const long long n = platform::read_at(fd, bytes.data() + got, size - got, got);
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
  if (platform::rename_at(shard_fd, from.c_str(), shard_fd, to.c_str()) == 0) return true;
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
  if (!remove_tree_at(shard_fd, to)) return false;
  return platform::rename_at(shard_fd, from.c_str(), shard_fd, to.c_str()) == 0;
}

// A fresh temporary entry in a shard, removed on every way out unless it was renamed in.
class TemporaryEntry {
 public:
  explicit TemporaryEntry(int shard_fd) : shard_fd_(shard_fd), name_(".tmp." + random_uuid_hex()) {}
  ~TemporaryEntry() {
    if (!renamed_) platform::remove_at(shard_fd_, name_.c_str());
  }
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;

  // Writes `bytes` into it; 0, or the errno of the step that failed. `taken` is what the
  // entry takes on disk.
  int write(const std::string& bytes, std::uint64_t& taken) {
    FileDescriptor file(
        platform::open_at(shard_fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
    if (!file.is_open()) return errno;
    platform::FileStatus written;
    if (!write_all(file.get(), bytes) || platform::status_of(file.get(), written) != 0 || !file.close()) return errno;
    taken = disk_bytes(written);
    return 0;
  }

  // Renames it to `entry`; 0, or the errno of the failure.
  int rename_to(const std::string& entry) {
    if (!rename_over(shard_fd_, name_, entry)) return errno;
    renamed_ = true;
    return 0;
  }

 private:
  int shard_fd_;
  std::string name_;
  bool renamed_ = false;
};

std::string kind_fault(platform::FileKind kind) {
  if (kind == platform::FileKind::fifo) return "is a FIFO";
  if (kind == platform::FileKind::device) return "is a device";
  if (kind == platform::FileKind::socket) return "is a socket";
  return "is no regular file";
}

int shard_index(const std::string& shard) { return static_cast<int>(std::strtoul(shard.c_str(), nullptr, 16)); }

// What one entry of `value_count` values takes on the file system of the store open at
// `directory_fd`: its length in whole blocks.
std::uint64_t entry_disk_bytes(int directory_fd, std::size_t value_count) {
  platform::FileStatus directory;
  const std::uint64_t block =
      platform::status_of(directory_fd, directory) == 0 && directory.block_size > 0 ? directory.block_size : 512;
  return (entry_size(value_count) + block - 1) / block * block;
}

}  // namespace

struct BottleneckStore::State {
  std::string path;
  EntryIdentity identity;  // the computation and value count; the image digest unused
  std::uint64_t share = 0;
  Console& console;
  FileDescriptor directory;
  bool writing = true;
  bool warned_reading = false;
  std::bitset<kShardCount> measured{};  // shards this object has read since it opened the store
  int shards_visited = 0;               // by fit_next_shard
  int next_shard = 0;

  std::optional<std::vector<float>> find(const Sha256Digest& image);
  void keep(const Sha256Digest& image, const std::vector<float>& values);
  std::uint64_t entry_bytes(int shard_fd, int index, const ShardLedger& ledger);
  void fit_next_shard(int written);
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
    // A share of less than one entry would keep nothing at all.
    const std::uint64_t least_share = entry_disk_bytes(directory.get(), value_count);
    std::uint64_t share = limit_bytes / kShardCount;
    if (share < least_share) {
      share = least_share;
      console.warning(fmt::format(
          "The bottleneck store {}'s limit of {} bytes cannot hold one entry of {} values ({} bytes on disk) in "
          "each of its {} shards; raising it to {} bytes",
          path, limit_bytes, value_count, least_share, kShardCount, least_share * kShardCount));
    }
    auto state =
        std::unique_ptr<State>(new State{path, {computation, {}, value_count}, share, console, std::move(directory)});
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

bool BottleneckStore::may_hold(const Sha256Digest& image) const {
  // Only what the store never changes after it opens is read here: its path and identity.
  const EntryPlace place = entry_place(state_->identity.computation, image);
  platform::FileStatus entry;
  return platform::status_at(platform::kCurrentDirectory,
                             path_join(path_join(state_->path, place.shard), place.name).c_str(), entry) == 0 &&
         entry.kind == platform::FileKind::regular && entry.size == entry_size(state_->identity.value_count);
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
      platform::open_at(shard.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.is_open()) {
    if (errno == ELOOP) return discard(shard.get(), place, -1, "is a link");
    if (errno != ENOENT) cannot_read(reason(errno));
    return std::nullopt;
  }
  platform::FileStatus opened;
  if (platform::status_of(file.get(), opened) != 0) {
    cannot_read(reason(errno));
    return std::nullopt;
  }
  if (opened.kind == platform::FileKind::directory) return discard(shard.get(), place, file.get(), "is a directory");
  if (opened.kind != platform::FileKind::regular)
    return discard(shard.get(), place, file.get(), kind_fault(opened.kind));
  const EntryIdentity wanted{identity.computation, image, identity.value_count};
  const std::size_t size = entry_size(wanted.value_count);
  if (opened.size != size) {
    return discard(shard.get(), place, file.get(), wrong_size_fault(opened.size, wanted.value_count));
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
  platform::touch(file.get());
  return values;
}

void BottleneckStore::State::keep(const Sha256Digest& image, const std::vector<float>& values) {
  const EntryIdentity entry{identity.computation, image, identity.value_count};
  const EntryPlace place = entry_place(entry.computation, entry.image);
  const FileDescriptor shard = open_shard(place.shard, true);
  if (!shard.is_open()) return stop_writing(reason(errno));
  const int index = shard_index(place.shard);
  TemporaryEntry temporary(shard.get());
  std::uint64_t taken = 0;
  if (const int error = temporary.write(encode_entry(entry, values), taken)) return stop_writing(reason(error));
  {
    // Another store object changing the shard right now has the last word on it: this
    // entry is not kept, and a later run keeps it.
    std::optional<ShardLedger> ledger = ShardLedger::hold(shard.get());
    if (!ledger) return;
    std::uint64_t held = entry_bytes(shard.get(), index, *ledger);
    if (held + taken > share && taken <= share) held = fit_shard(shard.get(), share - taken);
    if (held + taken > share) return ledger->record(held);
    ledger->record(held + taken);
    if (const int error = temporary.rename_to(place.name)) {
      ledger->record(held);
      return stop_writing(reason(error));
    }
  }
  fit_next_shard(index);
}

// What the entries of the shard open at `shard_fd` take, the ledger held: by its record,
// once this object has read the shard itself (which also catches entries that came
// without the ledger since).
std::uint64_t BottleneckStore::State::entry_bytes(int shard_fd, int index, const ShardLedger& ledger) {
  const std::size_t at = static_cast<std::size_t>(index);
  if (measured[at] && ledger.recorded()) return *ledger.recorded();
  measured[at] = true;
  return measure_shard(shard_fd);
}

// Brings one more shard within the share after each entry kept, each shard once per
// store object, starting after the first one written: so a store that older workers or a
// larger limit left over is brought within this limit by any job that keeps as many
// entries as there are shards, reading 256 records rather than the whole store.
void BottleneckStore::State::fit_next_shard(int written) {
  if (shards_visited == kShardCount) return;
  if (shards_visited++ == 0) next_shard = written;
  next_shard = (next_shard + 1) % kShardCount;
  const FileDescriptor shard = open_shard(fmt::format("{:02x}", next_shard), false);
  if (!shard.is_open()) return;
  std::optional<ShardLedger> ledger = ShardLedger::hold(shard.get());
  if (!ledger) return;
  // A record is trusted here even before this object has read the shard: the shard is
  // read only where it has none (it was last changed by older workers alone).
  const std::optional<std::uint64_t> recorded = ledger->recorded();
  std::uint64_t held = recorded ? *recorded : entry_bytes(shard.get(), next_shard, *ledger);
  if (held > share) held = fit_shard(shard.get(), share);
  if (ledger->recorded() != held) ledger->record(held);
}

FileDescriptor BottleneckStore::State::open_shard(const std::string& shard, bool create) {
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt == 1;
    if (create && platform::make_directory_at(directory.get(), shard.c_str()) != 0 && errno != EEXIST) {
      // The store directory itself was removed under us.
      if (errno == ENOENT && !last && reopen_when_replaced(true)) continue;
      return {};
    }
    FileDescriptor opened(
        platform::open_at(directory.get(), shard.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (opened.is_open() || last) return opened;
    const int error = errno;
    if (error == ENOENT && reopen_when_replaced(create)) continue;
    // Something that is no directory holds the shard's name: it goes when writing.
    if ((error == ENOTDIR || error == ELOOP) && create && platform::remove_at(directory.get(), shard.c_str()) == 0) {
      continue;
    }
    errno = error;
    return opened;
  }
}

bool BottleneckStore::State::reopen_when_replaced(bool create) {
  const int error = errno;
  platform::FileStatus named;
  platform::FileStatus held;
  const bool named_exists = platform::status_at(platform::kCurrentDirectory, path.c_str(), named) == 0;
  if ((named_exists && platform::status_of(directory.get(), held) == 0 && platform::same_file(named, held)) ||
      (!named_exists && !create)) {
    errno = error;
    return false;
  }
  FileDescriptor fresh = open_store_directory(path, create);
  if (!fresh.is_open()) {
    errno = error;
    return false;
  }
  directory = std::move(fresh);
  measured.reset();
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
