/*
 * Turns the calls hidden in nodes into function names, and follows them through a library. The
 * library's functions and gradients are indexed by name once, in the constructor, and the lookups
 * read those two maps. called_by() joins a node's operation with the names its attributes hold,
 * and reached_from() repeats that over function bodies and gradients until nothing new turns up.
 */
#include "tf/function_calls.h"

#include <algorithm>
#include <deque>

#include "tf/proto/attr_value.pb.h"
#include "tf/proto/graph.pb.h"

namespace mlworker::tf {
namespace {

// Parsing bounds the nesting of attributes, and so the depth of this recursion.
void visit_functions_in(const tfproto::AttrValue& value, const std::function<void(const std::string&)>& visit) {
  // Visits a function's name before the names in its own attributes, so an outer function comes
  // ahead of those nested in it.
  const auto visit_call = [&](const tfproto::NameAttrList& called) {
    visit(called.name());
    for (const auto& [name, inner] : called.attr()) visit_functions_in(inner, visit);
  };
  if (value.has_func()) visit_call(value.func());
  if (value.has_list()) {
    for (const auto& called : value.list().func()) visit_call(called);
  }
}

}  // namespace

void for_each_named_function(const tfproto::NodeDef& node, const std::function<void(const std::string&)>& visit) {
  for (const auto& [name, value] : node.attr()) visit_functions_in(value, visit);
}

FunctionLibrary::FunctionLibrary(const tfproto::FunctionDefLibrary& library) {
  // emplace keeps the first entry, so of two functions with the same name the later is ignored.
  for (const auto& function : library.function()) functions_.emplace(function.signature().name(), &function);
  for (const auto& gradient : library.gradient())
    gradients_.emplace(gradient.function_name(), &gradient.gradient_func());
}

const tfproto::FunctionDef* FunctionLibrary::find(const std::string& name) const {
  const auto found = functions_.find(name);
  return found == functions_.end() ? nullptr : found->second;
}

const std::string* FunctionLibrary::gradient_of(const std::string& function) const {
  const auto found = gradients_.find(function);
  return found == gradients_.end() ? nullptr : found->second;
}

std::vector<std::string> FunctionLibrary::called_by(const tfproto::NodeDef& node) const {
  std::vector<std::string> called;
  const auto add = [&](const std::string& name) {
    // A linear search rather than a set, because the order of first mention has to survive.
    if (std::find(called.begin(), called.end(), name) == called.end()) called.push_back(name);
  };
  // Only a library function counts here, since an ordinary operation is no call; names from
  // attributes are added unchecked.
  if (functions_.count(node.op())) add(node.op());
  for_each_named_function(node, add);
  return called;
}

std::set<std::string> FunctionLibrary::reached_from(const std::vector<const tfproto::NodeDef*>& nodes) const {
  std::set<std::string> reached;
  std::deque<const tfproto::FunctionDef*> pending;
  const auto reach = [&](const std::string& name) {
    const tfproto::FunctionDef* function = find(name);
    // Queued only on first insertion, so functions that call each other still let the loop end.
    if (function && reached.insert(name).second) pending.push_back(function);
  };
  const auto reach_calls_of = [&](const tfproto::NodeDef& node) {
    for (const std::string& name : called_by(node)) reach(name);
  };
  for (const tfproto::NodeDef* node : nodes) reach_calls_of(*node);
  while (!pending.empty()) {
    // Refers to the library's message, not to the queue's slot, so it outlives the pop.
    const tfproto::FunctionDef& function = *pending.front();
    pending.pop_front();
    for (const auto& node : function.node_def()) reach_calls_of(node);
    if (const std::string* gradient = gradient_of(function.signature().name())) reach(*gradient);
  }
  return reached;
}

}  // namespace mlworker::tf
