/*
 * Serializes a message with its map entries in a fixed order and turns a failed write into a
 * WorkerError.
 */
#include "tf/deterministic_bytes.h"

#include "common/failure.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"
#include "google/protobuf/message_lite.h"

namespace mlworker::tf {

std::string deterministic_bytes(const google::protobuf::MessageLite& message, const std::string& what) {
  std::string bytes;
  bool written = false;
  {
    // The inner block ends both streams before `bytes` is used, as closing them trims the unused
    // buffer space.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    written = message.SerializeToCodedStream(&coded);
  }
  if (!written) throw WorkerError("Cannot serialize " + what);
  return bytes;
}

}  // namespace mlworker::tf
