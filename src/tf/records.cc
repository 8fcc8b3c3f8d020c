/*
 * Frames data as checksummed records and takes a whole file of them apart again. Writing and
 * reading share the masked checksum and the little-endian layout, so the two sides must change
 * together. Reading throws at the first bad record and returns nothing of those before it; empty
 * input gives no records.
 */
#include "tf/records.h"

#include <fmt/format.h>
#include <boost/crc.hpp>

#include "common/failure.h"

namespace mlworker::tf {
namespace {

// CRC-32C (Castagnoli), reflected in and out, as TensorFlow's records use it.
using Crc32c = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;
constexpr std::uint32_t kMaskDelta = 0xa282ead8u;
constexpr size_t kHeaderBytes = 8 + 4;
constexpr size_t kFooterBytes = 4;

void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get_le(std::string_view bytes, size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    // Without the unsigned cast, a byte of 0x80 or more could be sign-extended and set the higher
    // bits.
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + static_cast<size_t>(i)])} << (8 * i);
  }
  return value;
}

}  // namespace

std::uint32_t masked_crc32c(std::string_view bytes) {
  Crc32c crc;
  crc.process_bytes(bytes.data(), bytes.size());
  const std::uint32_t value = crc.checksum();
  return ((value >> 15) | (value << 17)) + kMaskDelta;
}

std::string record_of(std::string_view data) {
  std::string record;
  record.reserve(kHeaderBytes + data.size() + kFooterBytes);
  put_le(record, data.size(), 8);
  // The checksum is computed before it is appended, while the record holds just the 8 length
  // bytes.
  put_le(record, masked_crc32c(record), 4);
  record.append(data);
  put_le(record, masked_crc32c(data), 4);
  return record;
}

std::vector<std::string> records_in(std::string_view bytes, const std::string& what) {
  std::vector<std::string> records;
  size_t at = 0;
  while (at < bytes.size()) {
    const auto fail = [&](const char* why) {
      throw WorkerError(fmt::format("The record at byte {} of {} {}", at, what, why));
    };
    if (bytes.size() - at < kHeaderBytes) fail("is cut short");
    const std::uint64_t length = get_le(bytes, at, 8);
    if (get_le(bytes, at + 8, 4) != masked_crc32c(bytes.substr(at, 8))) fail("has a wrong checksum of its length");
    // Subtracting from what remains, instead of adding to the length, keeps a huge length from
    // wrapping round; the first test keeps the subtraction itself from going below zero.
    if (bytes.size() - at - kHeaderBytes < kFooterBytes || length > bytes.size() - at - kHeaderBytes - kFooterBytes) {
      fail("is cut short");
    }
    const std::string_view data = bytes.substr(at + kHeaderBytes, length);
    if (get_le(bytes, at + kHeaderBytes + length, 4) != masked_crc32c(data)) fail("has a wrong checksum of its data");
    records.emplace_back(data);
    at += kHeaderBytes + length + kFooterBytes;
  }
  return records;
}

}  // namespace mlworker::tf
