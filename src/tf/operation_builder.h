// One operation added to a graph (tf/library_graph.h) through TensorFlow's C interface:
// its type, its name, its inputs and attributes, then finish(). Included only inside
// src/tf/.
//
//   TF_Operation* sum = OperationBuilder(graph, "AddV2", "total").input(a).input(b).finish();
//
// The name is the node's name in the graph as given: scopes are written into it
// ("final_training_ops/weights/final_weights"), so that every name a host or a file sees
// stays exactly as written. The graph must outlive the builder. A builder let go
// unfinished (a failure on the way) still adds its operation, the only way the library
// lets go of a description; the graph it is in is then abandoned too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensorflow/c/c_api.h"
#include "tf/library_graph.h"
#include "tf/test_seed.h"

namespace mlworker::tf {

class Tensor;

class OperationBuilder {
 public:
  OperationBuilder(Graph& graph, const char* type, const std::string& name);
  ~OperationBuilder();
  OperationBuilder(const OperationBuilder&) = delete;
  OperationBuilder& operator=(const OperationBuilder&) = delete;

  OperationBuilder& input(TF_Output input);
  OperationBuilder& inputs(const std::vector<TF_Output>& inputs);
  OperationBuilder& control_input(TF_Operation* operation);

  OperationBuilder& type_attr(const char* name, TF_DataType value);
  OperationBuilder& int_attr(const char* name, std::int64_t value);
  OperationBuilder& float_attr(const char* name, float value);
  OperationBuilder& bool_attr(const char* name, bool value);
  OperationBuilder& string_attr(const char* name, const std::string& value);
  // An unknown rank when `rank_known` is false; -1 for each unknown dimension.
  OperationBuilder& shape_attr(const char* name, const std::vector<std::int64_t>& dims, bool rank_known = true);
  OperationBuilder& int_list_attr(const char* name, const std::vector<std::int64_t>& values);
  // The `seed` and `seed2` attributes of a random operation.
  OperationBuilder& seeds(const RandomOpSeeds& seeds) {
    return int_attr("seed", seeds.seed).int_attr("seed2", seeds.seed2);
  }
  // A WorkerError "Cannot set <name> of <operation>: <the library's message>".
  OperationBuilder& tensor_attr(const char* name, const Tensor& value);

  // Adds the operation; a WorkerError "Cannot add the operation <name>: <the library's
  // message>" when the library refuses it.
  TF_Operation* finish();
  // Output `index` of the finished operation.
  TF_Output finish_output(int index = 0) { return {finish(), index}; }

 private:
  TF_OperationDescription* description_;
  std::string name_;
};

// A Const operation holding `value`.
TF_Output add_constant(Graph& graph, const std::string& name, const Tensor& value);

}  // namespace mlworker::tf
