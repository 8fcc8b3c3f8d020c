// What a TrainingGraph holds, for the TensorFlow layer's own files only: the graph that
// holds the imported base network and everything added to it later.
#pragma once

#include <memory>
#include <string>

#include "tf/graph_message.h"
#include "tf/library_graph.h"
#include "tf/training_graph.h"

namespace mlworker::tf {

struct TrainingGraph::State {
  // The library infers the shapes of every imported node, so an operation added on a
  // base-network tensor of the wrong shape fails as it is added, not at run time.
  Graph graph;
  std::string path;
  // The base network as it was read, until a session is built on the graph: what the
  // digest of its bottleneck computation is worked out from while the run goes on.
  std::shared_ptr<const GraphMessage> as_read;
};

}  // namespace mlworker::tf
