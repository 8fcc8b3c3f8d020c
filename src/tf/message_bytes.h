// Protocol-buffer messages to bytes, checked. Protobuf cannot write a message of 2 GiB or
// more: it then answers with no bytes at all, and a frozen graph of a wide final layer
// can get there. Written unchecked, those empty bytes would replace a user's model and
// the run would report success. Included only inside src/tf/. Written for any message
// type, so that the message work (our protobuf) and code on TensorFlow's own messages
// each instantiate it with their own classes, never sharing one symbol.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "common/failure.h"

namespace mlworker::tf {

// Writes `message` into `bytes`; false when it cannot. The library's own by default;
// tests put a failing one in its place.
template <typename Message>
using Serializer = std::function<bool(const Message& message, std::string& bytes)>;

// The bytes of `message`, or a WorkerError naming `what` ("the trained graph"):
//   "Cannot serialise <what>: it is <n> bytes, more than the 2147483647 a protocol buffer holds"
//   "Cannot serialise <what> (<n> bytes)"   when the serializer fails or writes another size
template <typename Message>
std::string message_bytes(const Message& message, const std::string& what, const Serializer<Message>& serialize = {}) {
  const std::size_t size = message.ByteSizeLong();
  constexpr auto kLimit = static_cast<std::size_t>(std::numeric_limits<int>::max());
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
