// The node names of a graph being built, and the rule that keeps every new name unique.
//
// The rule is the one graphs written by the 1.x line follow, made explicit because a
// GraphDef imported into a graph is invisible to the library's own name bookkeeping:
// a name that is taken gets "_1", "_2", ... appended, the first that is free. Names are
// compared without regard to case (so "mean" is taken once "Mean" exists), as that line
// did. A name counts as taken when a node has it or when it is the scope of a node ("a"
// once "a/b" exists), so that nothing we add ever joins a scope of the base network.
//
// Plain strings only: no TensorFlow type, so the rule is testable on its own.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace mlworker::tf {

class GraphNames {
 public:
  // Marks the name of a node that is already in the graph, and its scopes, as taken.
  void add_existing(std::string_view node_name);

  // The first free one of `name`, `name`_1, `name`_2, ..., now marked as taken, and as a
  // node's name unless it is to be a `scope` only. `name` is a full name, scopes included
  // ("final_training_ops/weights").
  std::string unique(const std::string& name, bool scope = false);

  bool taken(std::string_view name) const;
  // Whether a node has the name itself (not only nodes below it), in any case.
  bool is_node(std::string_view name) const;

 private:
  std::unordered_set<std::string> taken_;  // lower case
  std::unordered_set<std::string> nodes_;  // lower case
};

// Whether `name` may name a node: [A-Za-z0-9.][A-Za-z0-9_./-]*, in pieces joined by '>'.
bool is_valid_node_name(std::string_view name);

}  // namespace mlworker::tf
