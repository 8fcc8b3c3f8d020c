/*
 * Builds one graph node by filling in a library description through chained calls and then turning
 * it into an operation. The description is created with the builder and given up by finish(),
 * which leaves the pointer null; that null tells the destructor that nothing is left to release.
 * Setters may not follow finish(), which is called at most once. Inputs must be added in the order
 * the operation type declares them.
 */
#include "tf/operation_builder.h"

#include "tf/library_status.h"
#include "tf/library_tensor.h"

namespace mlworker::tf {

OperationBuilder::OperationBuilder(Graph& graph, const char* type, const std::string& name)
    : description_(TF_NewOperation(graph.get(), type, name.c_str())), name_(name) {}

OperationBuilder::~OperationBuilder() {
  if (description_ == nullptr) return;
  // A destructor must not throw, so the status is received and dropped.
  const LibraryStatus ignored;
  TF_FinishOperation(description_, ignored.get());
}

OperationBuilder& OperationBuilder::input(TF_Output input) {
  TF_AddInput(description_, input);
  return *this;
}

OperationBuilder& OperationBuilder::inputs(const std::vector<TF_Output>& inputs) {
  // The whole vector fills one list-valued input, where repeated calls of input() would fill
  // separate ones.
  TF_AddInputList(description_, inputs.data(), static_cast<int>(inputs.size()));
  return *this;
}

OperationBuilder& OperationBuilder::control_input(TF_Operation* operation) {
  TF_AddControlInput(description_, operation);
  return *this;
}

OperationBuilder& OperationBuilder::type_attr(const char* name, TF_DataType value) {
  TF_SetAttrType(description_, name, value);
  return *this;
}

OperationBuilder& OperationBuilder::int_attr(const char* name, std::int64_t value) {
  TF_SetAttrInt(description_, name, value);
  return *this;
}

OperationBuilder& OperationBuilder::float_attr(const char* name, float value) {
  TF_SetAttrFloat(description_, name, value);
  return *this;
}

OperationBuilder& OperationBuilder::bool_attr(const char* name, bool value) {
  TF_SetAttrBool(description_, name, value ? 1 : 0);
  return *this;
}

OperationBuilder& OperationBuilder::string_attr(const char* name, const std::string& value) {
  TF_SetAttrString(description_, name, value.data(), value.size());
  return *this;
}

OperationBuilder& OperationBuilder::shape_attr(const char* name, const std::vector<std::int64_t>& dims,
                                               bool rank_known) {
  // A count of -1 tells the library that the rank is unknown, whatever dims holds; empty dims with
  // a known rank mean a scalar.
  TF_SetAttrShape(description_, name, dims.data(), rank_known ? static_cast<int>(dims.size()) : -1);
  return *this;
}

OperationBuilder& OperationBuilder::int_list_attr(const char* name, const std::vector<std::int64_t>& values) {
  TF_SetAttrIntList(description_, name, values.data(), static_cast<int>(values.size()));
  return *this;
}

OperationBuilder& OperationBuilder::tensor_attr(const char* name, const Tensor& value) {
  const LibraryStatus status;
  TF_SetAttrTensor(description_, name, value.get(), status.get());
  // A throw here leaves the description unfinished, and the destructor then releases it.
  status.check("Cannot set " + std::string(name) + " of " + name_);
  return *this;
}

TF_Operation* OperationBuilder::finish() {
  const LibraryStatus status;
  TF_Operation* operation = TF_FinishOperation(description_, status.get());
  // The library frees the description even when it refuses the operation, so the pointer is
  // cleared before check() can throw; otherwise the destructor would finish it a second time.
  description_ = nullptr;
  status.check("Cannot add the operation " + name_);
  return operation;
}

TF_Output add_constant(Graph& graph, const std::string& name, const Tensor& value) {
  return OperationBuilder(graph, "Const", name)
      .type_attr("dtype", value.type())
      .tensor_attr("value", value)
      .finish_output();
}

}  // namespace mlworker::tf
