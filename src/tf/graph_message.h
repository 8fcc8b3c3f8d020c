// A GraphDef read with our own messages: the worker's reading of a graph from outside
// (its vetting, the bottleneck digest), apart from the library's own parse of the same
// bytes for an import. Unknown fields are kept. Code outside the message work holds one
// without seeing its messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tf/messages_export.h"

namespace mlworker::tfproto {
class GraphDef;
}

namespace mlworker::tf {

class MLWORKER_MESSAGES_EXPORT GraphMessage {
 public:
  // The GraphDef in `bytes`; a WorkerError "Cannot parse the graph in <path>" when they
  // hold none. `path` only names the graph in the text.
  static GraphMessage parse(const std::string& bytes, const std::string& path);
  // For the message work: a graph it made.
  static GraphMessage holding(std::unique_ptr<tfproto::GraphDef> def);
  // A graph of no nodes, to be read a part at a time as the library hands its parts
  // over: add_node(), set_versions(), take_library().
  static GraphMessage empty();

  // Appends the NodeDef in `node_def` with `inputs` in place of its own; a WorkerError
  // "Cannot parse <what>" when the bytes hold none.
  void add_node(std::string_view node_def, const std::vector<std::string>& inputs, const std::string& what);
  // The VersionDef in `version_def` becomes the graph's; the same failure.
  void set_versions(std::string_view version_def, const std::string& what);
  // The function library of `graph` becomes this graph's.
  void take_library(GraphMessage&& graph);

  GraphMessage(GraphMessage&&) noexcept;
  GraphMessage& operator=(GraphMessage&&) noexcept;
  ~GraphMessage();

  // Its bytes, written by our serializer; a WorkerError naming `what` when they cannot be
  // (tf/message_bytes.h).
  std::string bytes(const std::string& what) const;

  // For the message work.
  const tfproto::GraphDef& def() const { return *def_; }
  tfproto::GraphDef& mutable_def() { return *def_; }

 private:
  explicit GraphMessage(std::unique_ptr<tfproto::GraphDef> def);
  std::unique_ptr<tfproto::GraphDef> def_;
};

// Whether every path from node `input` to node `output` of `graph`, through data and
// control inputs, passes through the tensor `cut` ("<node>:<index>"): then the cut's
// values alone decide the output.
MLWORKER_MESSAGES_EXPORT bool every_path_passes_through(const GraphMessage& graph, const std::string& input,
                                                        const std::string& cut, const std::string& output);

}  // namespace mlworker::tf
