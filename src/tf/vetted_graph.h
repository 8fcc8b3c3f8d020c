// A graph from outside the worker, read by our own messages, which the vetting
// (tf/graph_vetting.h) and the bottleneck digest read; once vetted, its bytes as they
// are go to the library's import (Graph::import).
#pragma once

#include <memory>
#include <string>

#include "tf/graph_message.h"

namespace mlworker::tf {

struct VettedGraph {
  std::shared_ptr<const GraphMessage> message;
};

// The GraphDef in `bytes`, read from `path` (which only names it in failures), vetted: a
// WorkerError when they do not parse ("Cannot parse the graph in <path>") or it is refused.
VettedGraph read_vetted_graph(const std::string& bytes, const std::string& path);

}  // namespace mlworker::tf
