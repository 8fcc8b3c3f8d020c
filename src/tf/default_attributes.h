// A graph without the attributes its operations' definitions give as defaults: what a
// reader older than an operation's newest attributes still loads. The definitions are
// those of the loaded TensorFlow (tf/registered_operations.h).
#pragma once

#include <string>

#include "tf/messages_export.h"

namespace mlworker::tf {

// The serialized GraphDef `graph` with every attribute of a node that equals its
// operation's default left out, written with its maps in key order, so that equal graphs
// give equal bytes. A node of an operation the library does not register keeps all its
// attributes. A WorkerError "Cannot read <what>" when `graph` holds no GraphDef.
MLWORKER_MESSAGES_EXPORT std::string without_default_attributes(const std::string& graph, const std::string& what);

}  // namespace mlworker::tf
