/*
 * Opens, locks and reads a shard's ledger file, then writes the new total back through the same
 * descriptor. The order matters: the record is read after the lock is taken, so no other holder
 * can be changing it meanwhile. The descriptor moves into the returned object, and the lock lasts
 * as long as that stays open.
 */
#include "bottlenecks/shard_ledger.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/file_lock.h"
#include "platform/files.h"

namespace mlworker::bottlenecks {
namespace {

constexpr std::string_view kRecordTag = "MLWSHRD1";
constexpr std::size_t kRecordSize = kRecordTag.size() + sizeof(std::uint64_t);

}  // namespace

std::optional<ShardLedger> ShardLedger::hold(int shard_fd) {
  // A link in the file's place fails to open instead of being followed, and a pipe there cannot
  // make the open wait.
  FileDescriptor file(platform::open_at(shard_fd, kLedgerName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  platform::FileStatus opened;
  if (!file.is_open() || platform::status_of(file.get(), opened) != 0 || opened.kind != platform::FileKind::regular) {
    return ShardLedger({}, std::nullopt, false);
  }
  switch (try_lock(file.get())) {
    case LockAttempt::held: return std::nullopt;
    case LockAttempt::refused: return ShardLedger({}, std::nullopt, false);
    case LockAttempt::taken: break;
  }
  // One byte more than the 16 of a record, so that a longer file shows itself: it reads as 17 and
  // is not taken for a record.
  char bytes[kRecordSize + 1];
  long long got = 0;
  do {
    got = platform::read_at(file.get(), bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  std::optional<std::uint64_t> recorded;
  // Kept apart from whether the record is valid: 16 bytes with another tag are no record, yet
  // overwriting them needs no truncation. A failed read counts as a wrong length.
  const bool exact_length = got == static_cast<long long>(kRecordSize);
  if (exact_length && std::string_view(bytes, kRecordTag.size()) == kRecordTag) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes + kRecordTag.size(), sizeof value);
    recorded = value;
  }
  return ShardLedger(std::move(file), recorded, exact_length);
}

// `file_` is declared first and so is initialized first; `keeps_record_` asks it, as the parameter
// has been moved from by then.
ShardLedger::ShardLedger(FileDescriptor file, std::optional<std::uint64_t> recorded, bool exact_length)
    : file_(std::move(file)), keeps_record_(file_.is_open()), recorded_(recorded), exact_length_(exact_length) {}

void ShardLedger::record(std::uint64_t bytes) {
  if (!keeps_record_) return;
  char record[kRecordSize];
  std::memcpy(record, kRecordTag.data(), kRecordTag.size());
  std::memcpy(record + kRecordTag.size(), &bytes, sizeof bytes);
  // A short write counts as failure. Truncation comes after the write and cuts off what a longer
  // file had beyond the record.
  const bool written =
      platform::write_at(file_.get(), record, sizeof record, 0) == static_cast<long long>(sizeof record) &&
      (exact_length_ || platform::truncate(file_.get(), sizeof record) == 0);
  if (written) {
    exact_length_ = true;
    recorded_ = bytes;
    return;
  }
  // A record that cannot be written whole is none: the next holder measures. The file
  // stays open, or the lock would go with it; where even the truncation fails, the
  // earlier record stays, short by this holder's one entry at most.
  recorded_ = std::nullopt;
  // Later calls on this ledger then do nothing.
  keeps_record_ = false;
  if (platform::truncate(file_.get(), 0) != 0) return;
}

}  // namespace mlworker::bottlenecks
