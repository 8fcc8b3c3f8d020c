// A graph of TensorFlow's C interface, owned: what is imported into it or built on it
// (tf/operation_builder.h), its operations and what the library infers of their outputs.
// Included only inside src/tf/.
//
// A session made over the graph (tf/library_session.h) keeps it alive: the graph may go
// before its sessions. Operations (TF_Operation*) belong to the graph and stay valid as
// long as it does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tensorflow/c/c_api.h"
#include "tf/graph_message.h"

namespace mlworker::tf {

class Graph {
 public:
  Graph() : graph_(TF_NewGraph()) {}
  ~Graph() { TF_DeleteGraph(graph_); }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  TF_Graph* get() const { return graph_; }

  // Imports the serialised GraphDef `graph_def`; node X of it becomes <prefix>/X (X
  // with an empty prefix). A WorkerError `unreadable` when the library cannot read the
  // bytes as a GraphDef, "<what>: <the library's message>" when it refuses the graph.
  void import(std::string_view graph_def, const std::string& prefix, const std::string& what,
              const std::string& unreadable);

  // The operation named `name`; nullptr when there is none.
  TF_Operation* find(const std::string& name) const { return TF_GraphOperationByName(graph_, name.c_str()); }
  // The same, a WorkerError "The graph has no operation '<name>'" when there is none.
  TF_Operation* operation(const std::string& name) const;
  // The output a tensor name designates: "<operation>:<index>", or "<operation>" for
  // output 0. A WorkerError "The graph has no tensor '<name>'" when the operation or the
  // output does not exist.
  TF_Output output(const std::string& name) const;

  // Every operation, in the order of creation.
  std::vector<TF_Operation*> operations() const;

  // What the library infers of the shape of `output`: nothing when even its rank is
  // unknown, otherwise its dimensions, -1 for each unknown one.
  std::optional<std::vector<std::int64_t>> shape_of(TF_Output output) const;

  // The graph as a serialised GraphDef.
  std::string graph_def() const;

  // What `operation` needs of graph_def(), read by our messages: the nodes `operation`
  // reads through data and control inputs, and those they read in turn, with `operation`
  // itself, each as graph_def() writes it and in its order; its versions and library.
  // Only those nodes are written and read, not the whole graph (a network's constants
  // are most of it, and a training graph holds more than a frozen one needs).
  GraphMessage message_needed_by(TF_Operation* operation) const;

 private:
  TF_Graph* graph_;
};

// "<operation>:<index>"
std::string tensor_name(TF_Output output);

}  // namespace mlworker::tf
