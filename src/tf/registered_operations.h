// The operations the loaded TensorFlow registers, with their definitions: read once
// through its C interface (TF_GetAllOpList) into our own OpList, for the vetting (is an
// operation known at all) and the bottleneck digest (stateful operations, attribute
// defaults). Message work only: the definitions are our messages.
#pragma once

#include <string>

namespace mlworker::tfproto {
class OpDef;
}

namespace mlworker::tf {

// The definition of operation `op`; nullptr when the library registers none of that
// name. Thread-safe; the first call reads the library's list.
const tfproto::OpDef* registered_operation(const std::string& op);

}  // namespace mlworker::tf
