// A serialized GraphDef imported as it stands (unvetted) into a graph of TensorFlow's C
// interface, with a session of its own: for tests that read or run a graph that the
// stand-ins or a retrain wrote. Include only in tests of src/tf/.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_status.h"
#include "tf/library_tensor.h"
#include "tf/session_run.h"

namespace mlworker::tf::testing {

class ImportedGraph {
 public:
  // Node X of `bytes` becomes <prefix>/X (X with an empty prefix).
  explicit ImportedGraph(const std::string& bytes, const std::string& prefix = "")
      : session_(imported(graph_, bytes, prefix), SessionConfig{}, "Cannot start a session on the imported graph") {}

  const Graph& graph() const { return graph_; }

  // Each operation's type by its name.
  std::map<std::string, std::string> ops_by_name() const {
    std::map<std::string, std::string> ops;
    for (TF_Operation* operation : graph_.operations())
      ops[TF_OperationName(operation)] = TF_OperationOpType(operation);
    return ops;
  }

  // The value of the Const `operation`.
  static Tensor constant(TF_Operation* operation) {
    const LibraryStatus status;
    TF_Tensor* value = nullptr;
    TF_OperationGetAttrTensor(operation, "value", &value, status.get());
    status.check(std::string("Cannot read the constant ") + TF_OperationName(operation));
    return Tensor(value);
  }

  // The run of the tensor `fetch`, fed `feeds` (tensors' names and values), within
  // `limit` (a run past it is a WorkerError naming `what`): the library's status, the
  // value in `output`.
  LibraryStatus run(const std::string& fetch, std::vector<std::pair<std::string, Tensor>> feeds, Tensor& output,
                    std::chrono::milliseconds limit = std::chrono::minutes(1), const std::string& what = "the graph") {
    std::vector<Feed> fed;
    for (auto& [name, value] : feeds) fed.push_back({graph_.output(name), std::move(value)});
    std::vector<Tensor> outputs;
    LibraryStatus status =
        run_within_limit(session_, std::move(fed), {graph_.output(fetch)}, {}, &outputs, limit, what);
    if (status.ok()) output = std::move(outputs[0]);
    return status;
  }

 private:
  static const Graph& imported(Graph& graph, const std::string& bytes, const std::string& prefix) {
    graph.import(bytes, prefix, "Cannot import the graph", "Cannot parse the graph");
    return graph;
  }

  Graph graph_;
  Session session_;
};

}  // namespace mlworker::tf::testing
