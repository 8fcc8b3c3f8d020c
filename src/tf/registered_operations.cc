#include "tf/registered_operations.h"

#include <memory>
#include <unordered_map>

#include "common/failure.h"
#include "tensorflow/c/c_api.h"
#include "tf/proto/op_def.pb.h"

namespace mlworker::tf {
namespace {

struct Registry {
  tfproto::OpList list;
  std::unordered_map<std::string, const tfproto::OpDef*> by_name;
};

// The operations are registered as the library loads, before any graph reaches us, and
// none is added later: one read serves the process.
Registry read_registry() {
  const std::unique_ptr<TF_Buffer, decltype(&TF_DeleteBuffer)> buffer(TF_GetAllOpList(), &TF_DeleteBuffer);
  Registry registry;
  if (!buffer || !registry.list.ParseFromArray(buffer->data, static_cast<int>(buffer->length))) {
    throw WorkerError("Cannot read the operations TensorFlow registers");
  }
  registry.by_name.reserve(static_cast<std::size_t>(registry.list.op_size()));
  for (const tfproto::OpDef& op : registry.list.op()) registry.by_name.emplace(op.name(), &op);
  return registry;
}

}  // namespace

const tfproto::OpDef* registered_operation(const std::string& op) {
  static const Registry registry = read_registry();
  const auto found = registry.by_name.find(op);
  return found == registry.by_name.end() ? nullptr : found->second;
}

}  // namespace mlworker::tf
