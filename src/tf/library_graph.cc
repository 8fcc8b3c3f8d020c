#include "tf/library_graph.h"

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tf/library_buffer.h"
#include "tf/library_status.h"

namespace mlworker::tf {

namespace {

// What the library answers when the bytes do not parse as its GraphDef.
constexpr char kUnparsed[] = "Invalid GraphDef";

}  // namespace

void Graph::import(std::string_view graph_def, const std::string& prefix, const std::string& what,
                   const std::string& unreadable) {
  const LibraryBuffer bytes = LibraryBuffer::viewing(graph_def);
  TF_ImportGraphDefOptions* options = TF_NewImportGraphDefOptions();
  TF_ImportGraphDefOptionsSetPrefix(options, prefix.c_str());
  const LibraryStatus status;
  TF_ImportGraphDefResults* results = TF_GraphImportGraphDefWithResults(graph_, bytes.get(), options, status.get());
  TF_DeleteImportGraphDefOptions(options);
  if (results != nullptr) TF_DeleteImportGraphDefResults(results);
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
  const std::optional<int> index = parts.index_text ? parse_output_index(*parts.index_text) : std::optional<int>(0);
  TF_Operation* found = parts.rest ? nullptr : find(parts.node);
  if (found == nullptr || !index || *index < 0 || *index >= TF_OperationNumOutputs(found)) {
    throw WorkerError("The graph has no tensor '" + name + "'");
  }
  return {found, *index};
}

std::vector<TF_Operation*> Graph::operations() const {
  std::vector<TF_Operation*> all;
  std::size_t position = 0;
  while (TF_Operation* next = TF_GraphNextOperation(graph_, &position)) all.push_back(next);
  return all;
}

std::optional<std::vector<std::int64_t>> Graph::shape_of(TF_Output output) const {
  const LibraryStatus status;
  const int rank = TF_GraphGetTensorNumDims(graph_, output, status.get());
  status.check("Cannot read the shape of " + tensor_name(output));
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
  return std::string(bytes.bytes());
}

std::string tensor_name(TF_Output output) {
  return std::string(TF_OperationName(output.oper)) + ":" + std::to_string(output.index);
}

}  // namespace mlworker::tf
