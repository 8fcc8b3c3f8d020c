// Record files as TensorFlow writes them (TFRecord), the framing of event files:
//
//   length     8 bytes, little-endian
//   checksum   4 bytes, little-endian: the masked CRC-32C of the length's 8 bytes
//   data       `length` bytes
//   checksum   4 bytes, little-endian: the masked CRC-32C of the data
//
// A masked CRC is rotated right by 15 bits plus 0xa282ead8, so that a checksum of
// bytes that hold checksums themselves stays a good one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tf/messages_export.h"

namespace mlworker::tf {

MLWORKER_MESSAGES_EXPORT std::uint32_t masked_crc32c(std::string_view bytes);

// The record that holds `data`, framed as above.
MLWORKER_MESSAGES_EXPORT std::string record_of(std::string_view data);

// The data of every record in `bytes`, the whole of a record file. A record cut short
// or with a checksum that does not match is a WorkerError naming `what` and the offset.
MLWORKER_MESSAGES_EXPORT std::vector<std::string> records_in(std::string_view bytes, const std::string& what);

}  // namespace mlworker::tf
