// A message's bytes with its maps in key order, so that equal messages give equal bytes
// (protobuf's deterministic serialization). Message work only.
#pragma once

#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace mlworker::tf {

// A WorkerError "Cannot serialize <what>" when protobuf cannot write it.
std::string deterministic_bytes(const google::protobuf::MessageLite& message, const std::string& what);

}  // namespace mlworker::tf
