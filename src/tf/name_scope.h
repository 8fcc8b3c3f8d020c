// A name scope of the training graph while it is built, the way graphs of the 1.x line
// were named: every scope and node name below it goes through GraphNames, so nothing
// added collides with the imported base network or with what was added before.
//
//   const NameScope draw = root.scope("random_uniform");
//   TF_Output u = draw.add("RandomUniform", "RandomUniform").input(shape).type_attr("dtype", TF_FLOAT)
//                     .finish_output();
//
// Operations are added to the graph with their full names (tf/operation_builder.h), so
// the library chooses no name but below a scope of its own (gradients, which
// learn_library_names() then takes in). A name is taken when add() is called and the
// node is created at finish(): an operation's inputs are made before it, so that the
// order of creation - the order of the nodes in every GraphDef written of the graph - and
// the "_1" suffixes are those of the code as it reads. The graph and the GraphNames must
// outlive every NameScope built on them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tf/graph_names.h"
#include "tf/library_graph.h"
#include "tf/library_tensor.h"
#include "tf/operation_builder.h"

namespace mlworker::tf {

class NameScope {
 public:
  // The root scope of `graph`, whose names are all in `names`.
  NameScope(Graph& graph, GraphNames& names) : graph_(&graph), names_(&names) {}

  // A scope below this one, its name made unique ("input" -> "input_1").
  NameScope scope(const std::string& name) const {
    NameScope child = *this;
    child.name_ = names_->unique(full(name), true);
    return child;
  }

  // The next operation, of `type`, as the node `name` below this scope, made unique.
  OperationBuilder add(const char* type, const std::string& name) const {
    return OperationBuilder(*graph_, type, names_->unique(full(name)));
  }

  // The same named exactly so, even where the name is a scope of other nodes. The caller
  // makes sure no node has it.
  OperationBuilder add_exact(const char* type, const std::string& name) const {
    names_->add_existing(full(name));
    return OperationBuilder(*graph_, type, full(name));
  }

  // The next operation as a node carrying this scope's own name, which the scope reserved
  // when it was made: an op whose helper nodes ("ExpandDims/dim") sit below it.
  OperationBuilder add_self(const char* type) const {
    names_->add_existing(name_);
    return OperationBuilder(*graph_, type, name_);
  }

  // The operation `type` on `x` ("Sqrt", "Identity", ...), the node `name` below this scope.
  TF_Output unary(const char* type, const std::string& name, TF_Output x) const {
    return add(type, name).input(x).finish_output();
  }
  // The operation `type` on `x` and `y` ("Sub", "Mul", ...), the node `name` below this scope.
  TF_Output binary(const char* type, const std::string& name, TF_Output x, TF_Output y) const {
    return add(type, name).input(x).input(y).finish_output();
  }
  // The reduction `type` ("Mean", "Min", "Max") of `values` over `axes`.
  TF_Output reduce(const char* type, const std::string& name, TF_Output values, TF_Output axes) const {
    return binary(type, name, values, axes);
  }

  // A Const node `name` below this scope holding `value`.
  TF_Output constant(const std::string& name, const Tensor& value) const {
    return add("Const", name).type_attr("dtype", value.type()).tensor_attr("value", value).finish_output();
  }
  TF_Output float_constant(const std::string& name, float value) const {
    return constant(name, Tensor::of_floats({}, {value}));
  }
  // An int32 vector [values...]; `scalar` makes a single value a scalar instead.
  TF_Output int_constant(const std::string& name, const std::vector<std::int32_t>& values, bool scalar = false) const {
    const std::vector<std::int64_t> shape =
        scalar ? std::vector<std::int64_t>{} : std::vector<std::int64_t>{static_cast<std::int64_t>(values.size())};
    return constant(name, Tensor::of_ints(shape, values));
  }

  // Marks every operation of the graph as taken, after the library added some itself
  // (gradients, below a scope of their own).
  void learn_library_names() const {
    for (TF_Operation* operation : graph_->operations()) names_->add_existing(TF_OperationName(operation));
  }

  // This scope's full name ("" for the root).
  const std::string& name() const { return name_; }
  GraphNames& names() const { return *names_; }
  Graph& graph() const { return *graph_; }

 private:
  std::string full(const std::string& name) const { return name_.empty() ? name : name_ + "/" + name; }

  Graph* graph_;
  GraphNames* names_;
  std::string name_;
};

}  // namespace mlworker::tf
