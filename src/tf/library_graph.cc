/*
 * Implements the graph wrapper over TensorFlow's C calls: import, lookup by name, shape inference
 * and export, whole or cut down to what one operation needs. Calls that can fail report into a
 * LibraryStatus, which is checked before their result is used. For the partial export, needed_by()
 * collects the operations, operations() gives their order and inputs_of() their input lists, and
 * the pieces are put together in a GraphMessage.
 */
#include "tf/library_graph.h"

#include <algorithm>
#include <unordered_set>

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tf/library_buffer.h"
#include "tf/library_status.h"

namespace mlworker::tf {

namespace {

// What the library answers when the bytes do not parse as its GraphDef.
constexpr char kUnparsed[] = "Invalid GraphDef";

// The operations `operation` reads, through data and control inputs and theirs in turn,
// with `operation` itself.
std::unordered_set<TF_Operation*> needed_by(TF_Operation* operation) {
  // Also serves as the record of what has been seen: an operation is queued only when its
  // insertion is new. One that two others read is visited once, and a loop in the graph cannot
  // keep the walk going. The explicit stack spares deep networks a deep recursion.
  std::unordered_set<TF_Operation*> needed = {operation};
  std::vector<TF_Operation*> pending = {operation};
  std::vector<TF_Operation*> controls;
  const auto reach = [&](TF_Operation* input) {
    if (needed.insert(input).second) pending.push_back(input);
  };
  while (!pending.empty()) {
    TF_Operation* next = pending.back();
    pending.pop_back();
    for (int i = 0; i < TF_OperationNumInputs(next); ++i) reach(TF_OperationInput(TF_Input{next, i}).oper);
    // One vector reused for every operation, resized to the exact count before the library fills
    // it.
    controls.resize(static_cast<std::size_t>(TF_OperationNumControlInputs(next)));
    TF_OperationGetControlInputs(next, controls.data(), static_cast<int>(controls.size()));
    for (TF_Operation* input : controls) reach(input);
  }
  return needed;
}

// The inputs of `operation` as TF_GraphToGraphDef writes them: its data inputs in order
// ("<operation>" for output 0), then its control inputs ordered by name. The NodeDef the
// library holds may have them in another order.
std::vector<std::string> inputs_of(TF_Operation* operation) {
  std::vector<std::string> inputs;
  for (int i = 0; i < TF_OperationNumInputs(operation); ++i) {
    const TF_Output source = TF_OperationInput(TF_Input{operation, i});
    // Output 0 of "conv" is written "conv", output 1 "conv:1".
    inputs.push_back(source.index == 0 ? std::string(TF_OperationName(source.oper)) : tensor_name(source));
  }
  std::vector<TF_Operation*> controls(static_cast<std::size_t>(TF_OperationNumControlInputs(operation)));
  TF_OperationGetControlInputs(operation, controls.data(), static_cast<int>(controls.size()));
  std::vector<std::string> waits;
  for (TF_Operation* control : controls) waits.push_back(std::string("^") + TF_OperationName(control));
  // Sorted apart from the data inputs, whose positions carry meaning and must not move.
  std::sort(waits.begin(), waits.end());
  inputs.insert(inputs.end(), waits.begin(), waits.end());
  return inputs;
}

}  // namespace

void Graph::import(std::string_view graph_def, const std::string& prefix, const std::string& what,
                   const std::string& unreadable) {
  // Only a view, which is enough because `graph_def` outlives this call.
  const LibraryBuffer bytes = LibraryBuffer::viewing(graph_def);
  TF_ImportGraphDefOptions* options = TF_NewImportGraphDefOptions();
  TF_ImportGraphDefOptionsSetPrefix(options, prefix.c_str());
  const LibraryStatus status;
  TF_ImportGraphDefResults* results = TF_GraphImportGraphDefWithResults(graph_, bytes.get(), options, status.get());
  // Options and results are freed before the checks below, which may throw. The results are null
  // when the import failed.
  TF_DeleteImportGraphDefOptions(options);
  if (results != nullptr) TF_DeleteImportGraphDefResults(results);
  // Both code and text are compared, since the library uses the same code for graphs it can parse
  // but refuses.
  if (status.code() == TF_INVALID_ARGUMENT && status.message() == kUnparsed) throw WorkerError(unreadable);
  status.check(what);
}

TF_Operation* Graph::operation(const std::string& name) const {
  TF_Operation* found = find(name);
  if (found == nullptr) throw WorkerError("The graph has no operation '" + name + "'");
  return found;
}

TF_Output Graph::output(const std::string& name) const {
  const TensorNameParts parts = split_tensor_name(name);
  // A name without an index means output 0; an index that does not parse leaves this empty and is
  // refused below.
  const std::optional<int> index = parts.index_text ? parse_output_index(*parts.index_text) : std::optional<int>(0);
  TF_Operation* found = parts.rest ? nullptr : find(parts.node);
  // The order matters: the operation must be known to exist before its outputs are counted. For an
  // operation with two outputs, indexes 0 and 1 pass and 2 is refused.
  if (found == nullptr || !index || *index < 0 || *index >= TF_OperationNumOutputs(found)) {
    throw WorkerError("The graph has no tensor '" + name + "'");
  }
  return {found, *index};
}

std::vector<TF_Operation*> Graph::operations() const {
  std::vector<TF_Operation*> all;
  // The library's cursor: it starts at 0, and each call moves it on until a null ends the loop.
  std::size_t position = 0;
  while (TF_Operation* next = TF_GraphNextOperation(graph_, &position)) all.push_back(next);
  return all;
}

std::optional<std::vector<std::int64_t>> Graph::shape_of(TF_Output output) const {
  const LibraryStatus status;
  const int rank = TF_GraphGetTensorNumDims(graph_, output, status.get());
  status.check("Cannot read the shape of " + tensor_name(output));
  // Has to come before the conversion to an unsigned size, where -1 would become enormous. A
  // scalar has rank 0 and gives an empty list, which is not the same as no answer.
  if (rank < 0) return std::nullopt;
  std::vector<std::int64_t> dims(static_cast<std::size_t>(rank));
  TF_GraphGetTensorShape(graph_, output, dims.data(), rank, status.get());
  status.check("Cannot read the shape of " + tensor_name(output));
  return dims;
}

std::string Graph::graph_def() const {
  const LibraryBuffer bytes;
  const LibraryStatus status;
  TF_GraphToGraphDef(graph_, bytes.get(), status.get());
  status.check("Cannot write the graph");
  // Copied out, as the buffer frees its bytes on return.
  return std::string(bytes.bytes());
}

GraphMessage Graph::message_needed_by(TF_Operation* operation) const {
  GraphMessage message = GraphMessage::empty();
  const std::unordered_set<TF_Operation*> needed = needed_by(operation);
  // Walks the graph's own list rather than the set, whose order is arbitrary, so the nodes keep
  // their order of creation.
  for (TF_Operation* each : operations()) {
    if (!needed.count(each)) continue;
    const std::string what = std::string("the node ") + TF_OperationName(each);
    // A new buffer for each node, because the library fills only an empty one.
    const LibraryBuffer node_def;
    const LibraryStatus status;
    TF_OperationToNodeDef(each, node_def.get(), status.get());
    status.check("Cannot write " + what);
    // The input list is passed separately so that it replaces the order found in the node's own
    // bytes.
    message.add_node(node_def.bytes(), inputs_of(each), what);
  }
  const LibraryBuffer versions;
  const LibraryStatus status;
  TF_GraphVersions(graph_, versions.get(), status.get());
  status.check("Cannot write the graph's versions");
  message.set_versions(versions.bytes(), "the graph's versions");
  // The C interface hands functions over one by one but not the gradients the library
  // holds beside them: a graph that holds functions gives its library whole.
  if (TF_GraphNumFunctions(graph_) > 0) message.take_library(GraphMessage::parse(graph_def(), "the graph"));
  return message;
}

// Writes the index even when it is 0, unlike the input lists of a GraphDef.
std::string tensor_name(TF_Output output) {
  return std::string(TF_OperationName(output.oper)) + ":" + std::to_string(output.index);
}

}  // namespace mlworker::tf
