// Runs of graphs in tests through the library's C interface: a serialised graph run on
// its own, and tensors made of and read back as plain values.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/session_run.h"

namespace mlworker::tf::testing {

using NamedFeeds = std::vector<std::pair<std::string, Tensor>>;

// The graph in the GraphDef bytes `graph_def`, imported alone, run once: feeds and
// fetches by tensor name ("<operation>:<index>"), targets by operation name. A
// WorkerError in the library's words when the run fails.
inline std::vector<Tensor> run_alone(const std::string& graph_def, NamedFeeds feeds,
                                     const std::vector<std::string>& fetches,
                                     const std::vector<std::string>& targets = {}) {
  Graph graph;
  graph.import(graph_def, "", "Cannot import the test graph", "Cannot parse the test graph");
  std::vector<Feed> inputs;
  for (auto& [name, value] : feeds) inputs.push_back({graph.output(name), std::move(value)});
  std::vector<TF_Output> outputs;
  for (const std::string& name : fetches) outputs.push_back(graph.output(name));
  std::vector<TF_Operation*> operations;
  for (const std::string& name : targets) operations.push_back(graph.operation(name));
  Session session(graph, SessionConfig{}, "Cannot start a session on the test graph");
  std::vector<Tensor> fetched;
  run_within_limit(session, std::move(inputs), outputs, operations, &fetched, kRunTimeLimit, "the test graph")
      .check_library();
  return fetched;
}

inline Tensor floats_of(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
  return Tensor::of_floats(shape, values);
}

inline std::vector<float> values_of(const Tensor& tensor) { return tensor.float_values("A test's tensor"); }

inline float scalar_value_of(const Tensor& tensor) { return values_of(tensor).at(0); }

}  // namespace mlworker::tf::testing
