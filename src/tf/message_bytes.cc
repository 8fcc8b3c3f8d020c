#include "tf/message_bytes.h"

#include <limits>

#include <fmt/format.h>

#include "common/failure.h"
#include "google/protobuf/message_lite.h"

namespace mlworker::tf {

std::string message_bytes(const google::protobuf::MessageLite& message, const std::string& what,
                          const Serializer& serialize) {
  const size_t size = message.ByteSizeLong();
  constexpr auto kLimit = static_cast<size_t>(std::numeric_limits<int>::max());
  if (size > kLimit) {
    throw WorkerError(fmt::format("Cannot serialise {}: it is {} bytes, more than the {} a protocol buffer holds", what,
                                  size, kLimit));
  }
  std::string bytes;
  const bool written = serialize ? serialize(message, bytes) : message.SerializeToString(&bytes);
  if (!written || bytes.size() != size) throw WorkerError(fmt::format("Cannot serialise {} ({} bytes)", what, size));
  return bytes;
}

}  // namespace mlworker::tf
