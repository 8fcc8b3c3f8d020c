#include "tf/tensor_message.h"

#include "common/failure.h"
#include "tf/proto/tensor.pb.h"

namespace mlworker::tf {

TensorMessage TensorMessage::parse(const std::string& bytes, const std::string& what) {
  auto proto = std::make_unique<tfproto::TensorProto>();
  if (!proto->ParseFromString(bytes)) throw WorkerError("Cannot parse " + what);
  return TensorMessage(std::move(proto));
}

TensorMessage TensorMessage::of_content(int dtype, const std::vector<std::int64_t>& dims, std::string content) {
  auto proto = std::make_unique<tfproto::TensorProto>();
  proto->set_dtype(static_cast<tfproto::DataType>(dtype));
  tfproto::TensorShapeProto* shape = proto->mutable_tensor_shape();
  for (const std::int64_t size : dims) shape->add_dim()->set_size(size);
  proto->set_tensor_content(std::move(content));
  return TensorMessage(std::move(proto));
}

TensorMessage::TensorMessage(std::unique_ptr<tfproto::TensorProto> proto) : proto_(std::move(proto)) {}
TensorMessage::TensorMessage(TensorMessage&&) noexcept = default;
TensorMessage& TensorMessage::operator=(TensorMessage&&) noexcept = default;
TensorMessage::~TensorMessage() = default;

}  // namespace mlworker::tf
