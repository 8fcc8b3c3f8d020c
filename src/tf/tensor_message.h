// A TensorProto of our own messages: a tensor's value as a graph holds it (a constant's
// `value`). Code outside the message work holds one without seeing its messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tf/messages_export.h"

namespace mlworker::tfproto {
class TensorProto;
}

namespace mlworker::tf {

class MLWORKER_MESSAGES_EXPORT TensorMessage {
 public:
  // The TensorProto in `bytes`; a WorkerError "Cannot parse <what>" when they hold none.
  static TensorMessage parse(const std::string& bytes, const std::string& what);
  // A tensor of TensorFlow's type number `dtype` and dimensions `dims` whose elements are
  // `content`, in the library's own layout (row-major, native byte order): the
  // `tensor_content` form, as the library writes a tensor it holds.
  static TensorMessage of_content(int dtype, const std::vector<std::int64_t>& dims, std::string content);

  TensorMessage(TensorMessage&&) noexcept;
  TensorMessage& operator=(TensorMessage&&) noexcept;
  ~TensorMessage();

  // For the message work.
  const tfproto::TensorProto& proto() const { return *proto_; }

 private:
  explicit TensorMessage(std::unique_ptr<tfproto::TensorProto> proto);
  std::unique_ptr<tfproto::TensorProto> proto_;
};

}  // namespace mlworker::tf
