/*
 * Checks the record framing both ways. Known bytes and a published checksum value pin the writer,
 * a round trip pins the reader's order and contents, and damaged copies pin the error text. The
 * damage cases rely on the layout the first test fixes: 12 bytes of head, the data, then 4 bytes
 * of tail.
 */
#include "tf/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/failure.h"

namespace mlworker::tf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string from_hex(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte, so "2c01" gives 0x2c, 0x01; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The records TensorFlow's own record writer wrote for these data.
struct Framed {
  std::string data;
  std::string head_hex;  // length and its checksum
  std::string tail_hex;  // the data's checksum
};
const Framed kFramed[] = {
    {"", "000000000000000029039807", "d8ea82a2"},
    {"abc", "0300000000000000b099490e", "6e57f121"},
    {std::string(300, '\x07'), "2c01000000000000f2fe5b9d", "e479464a"},
};

TEST(Records, AreFramedAsTensorFlowFramesThem) {
  for (const Framed& f : kFramed) {
    SCOPED_TRACE(f.data.size());
    EXPECT_EQ(record_of(f.data), from_hex(f.head_hex) + f.data + from_hex(f.tail_hex));
  }
  // CRC-32C's check value, 0xe3069283, masked.
  const std::uint32_t crc = 0xe3069283u;
  EXPECT_EQ(masked_crc32c("123456789"), ((crc >> 15) | (crc << 17)) + 0xa282ead8u);
}

TEST(Records, ReadBackInOrder) {
  // 70000 needs more than 16 bits of the length field, and the empty record must come back as an
  // entry of its own.
  const std::string file = record_of("first") + record_of("") + record_of(std::string(70000, 'x'));
  EXPECT_THAT(records_in(file, "f"), ElementsAre("first", "", std::string(70000, 'x')));
  EXPECT_THAT(records_in("", "f"), ElementsAre());
}

TEST(Records, ADamagedFileIsAWorkerErrorNamingTheRecord) {
  const std::string good = record_of("first");
  const std::string second = record_of("second");
  std::string wrong_length = second;
  wrong_length[0] = 'x';
  std::string wrong_data = second;
  // The data starts at byte 12, so this flips one bit in the third letter and leaves the length's
  // checksum intact.
  wrong_data[14] ^= 1;
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The good record takes 12 + 5 + 4 = 21 bytes, hence byte 21.
  const Case cases[] = {
      {good + second.substr(0, 5), "The record at byte 21 of events.x is cut short"},
      {good + second.substr(0, second.size() - 1), "The record at byte 21 of events.x is cut short"},
      {good + wrong_length, "The record at byte 21 of events.x has a wrong checksum of its length"},
      {good + wrong_data, "The record at byte 21 of events.x has a wrong checksum of its data"},
  };
  for (const Case& c : cases) {
    try {
      records_in(c.bytes, "events.x");
      ADD_FAILURE() << c.text;
    } catch (const WorkerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.text));
    }
  }
}

}  // namespace
}  // namespace mlworker::tf
