// A name scope of the training graph while it is built, the way graphs of the 1.x line
// were named: every scope and node name below it goes through GraphNames, so nothing
// added collides with the imported base network or with what was added before.
//
// Nodes are created through the graph's root scope with their full names; the
// library's own name bookkeeping never sees an imported node, so it must not choose
// names (see GraphNames). The GraphNames must outlive every NameScope built on it.
#pragma once

#include <string>

#include "tensorflow/cc/framework/scope.h"
#include "tf/graph_names.h"

namespace mlworker::tf {

class NameScope {
 public:
  // The root scope of `root`'s graph, whose names are all in `names`.
  NameScope(const tensorflow::Scope& root, GraphNames& names) : root_(root), names_(&names) {}

  // A scope below this one, its name made unique ("input" -> "input_1").
  NameScope scope(const std::string& name) const {
    NameScope child = *this;
    child.name_ = names_->unique(full(name), true);
    return child;
  }

  // Creates the next op as the node `name` below this scope, made unique.
  tensorflow::Scope op(const std::string& name) const { return root_.WithOpName(names_->unique(full(name))); }

  // Creates the next op as the node `name` below this scope, named exactly so, even where
  // the name is a scope of other nodes. The caller makes sure no node has it.
  tensorflow::Scope exact_op(const std::string& name) const {
    names_->add_existing(full(name));
    return root_.WithOpName(full(name));
  }

  // Creates the next op as a node carrying this scope's own name, which the scope
  // reserved when it was made: an op whose helper nodes ("ExpandDims/dim") sit below it.
  tensorflow::Scope self() const {
    names_->add_existing(name_);
    return root_.WithOpName(name_);
  }

  // The library's own naming for ops it builds itself (gradients): it numbers names
  // only among those ops, so they go below a scope that no other node is under.
  tensorflow::Scope library_scope(const std::string& name) const { return root_.NewSubScope(scope(name).name_); }

  // This scope's full name ("" for the root).
  const std::string& name() const { return name_; }
  GraphNames& names() const { return *names_; }
  const tensorflow::Scope& root() const { return root_; }

 private:
  std::string full(const std::string& name) const { return name_.empty() ? name : name_ + "/" + name; }

  tensorflow::Scope root_;
  GraphNames* names_;
  std::string name_;
};

}  // namespace mlworker::tf
