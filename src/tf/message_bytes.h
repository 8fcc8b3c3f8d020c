// Protocol-buffer messages to bytes, checked. Protobuf cannot write a message of 2 GiB or
// more: it then answers with no bytes at all, and a frozen graph of a wide final layer
// can get there. Written unchecked, those empty bytes would replace a user's model and
// the run would report success. Included only inside src/tf/.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace mlworker::tf {

// Writes `message` into `bytes`; false when it cannot. The library's own by default;
// tests put a failing one in its place.
using Serializer = std::function<bool(const google::protobuf::MessageLite& message, std::string& bytes)>;

// The bytes of `message`, or a WorkerError naming `what` ("the trained graph"):
//   "Cannot serialise <what>: it is <n> bytes, more than the 2147483647 a protocol buffer holds"
//   "Cannot serialise <what> (<n> bytes)"   when the serializer fails or writes another size
std::string message_bytes(const google::protobuf::MessageLite& message, const std::string& what,
                          const Serializer& serialize = {});

}  // namespace mlworker::tf
