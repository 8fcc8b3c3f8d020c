// The calls between a graph and the functions of its library, as the runtime can make
// them: a node calls a function when its operation is named after one of the library
// (a direct call), and when an attribute names one (`func`, or a list of them, as
// PartitionedCall, If, Case and While do), or an attribute of such a named function
// names one in turn. A function's gradient in the library (`library.gradient`) runs
// where SymbolicGradient differentiates the function, or a function calling it; it is
// taken as called by the function itself, which covers every such run (and refuses a
// gradient that calls its own function, which no graph we know of holds).
//
// The vetting follows these calls to find functions that call themselves; the bottleneck
// digest follows them to take in every function a bottleneck can run.
//
// A FunctionLibrary holds pointers into the library it is made from, which must remain
// live and unchanged while the FunctionLibrary is in use.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace mlworker::tfproto {
class FunctionDef;
class FunctionDefLibrary;
class NodeDef;
}  // namespace mlworker::tfproto

namespace mlworker::tf {

// Calls `visit` with the name of every function `node`'s attributes name, nested ones
// included, in attribute order (whether the library holds it or not).
void for_each_named_function(const tfproto::NodeDef& node, const std::function<void(const std::string&)>& visit);

class FunctionLibrary {
 public:
  explicit FunctionLibrary(const tfproto::FunctionDefLibrary& library);

  bool empty() const { return functions_.empty() && gradients_.empty(); }
  // The function of that name; nullptr when the library holds none.
  const tfproto::FunctionDef* find(const std::string& name) const;
  // The name of the gradient function the library gives `function`; nullptr when none.
  const std::string* gradient_of(const std::string& function) const;

  // The functions `node` calls, in the order it names them (its operation first), each
  // once; those the library does not hold included.
  std::vector<std::string> called_by(const tfproto::NodeDef& node) const;
  // Every function of the library that a run of `nodes` can reach: those they call, the
  // gradients of those, what their nodes call in turn, and so on; in name order. A name
  // the library does not hold is left out.
  std::set<std::string> reached_from(const std::vector<const tfproto::NodeDef*>& nodes) const;

 private:
  std::unordered_map<std::string, const tfproto::FunctionDef*> functions_;
  std::unordered_map<std::string, const std::string*> gradients_;
};

}  // namespace mlworker::tf
