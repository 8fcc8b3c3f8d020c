/*
 * Makes, reads and frees the library's tensors. Values come in by copy, by borrowing the caller's
 * memory or as a single string, and each way gives the library a matching rule for freeing the
 * memory. The numeric ways first check that the shape and the number of values agree, and the
 * readers check the type before they touch the data.
 */
#include "tf/library_tensor.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "common/failure.h"
#include "tensorflow/c/tf_tstring.h"
#include "tf/tensor.h"

namespace mlworker::tf {
namespace {

int rank_of(const std::vector<std::int64_t>& shape) { return static_cast<int>(shape.size()); }

void check_holds(const std::vector<std::int64_t>& shape, std::size_t count) {
  std::size_t holds = 1;
  // A negative dimension counts as 0, so such a shape holds nothing. An empty shape is a scalar
  // and holds 1.
  for (const std::int64_t d : shape) holds *= d < 0 ? 0 : static_cast<std::size_t>(d);
  if (holds != count) {
    throw WorkerError("A tensor of " + shape_text(shape) + " cannot hold " + std::to_string(count) + " values");
  }
}

// The deallocator for borrowed values: the memory stays the caller's, so the library must free
// nothing.
void leave_borrowed(void*, std::size_t, void*) {}

// The library gives a string tensor's memory back without ending the strings in it.
void release_string(void* data, std::size_t, void*) {
  TF_TString* text = static_cast<TF_TString*>(data);
  // The string may own memory outside the TF_TString, so it is ended before its block is freed.
  // The block goes back with the same alignment that of_string asked for.
  TF_StringDealloc(text);
  ::operator delete (text, std::align_val_t{kTensorAlignment});
}

}  // namespace

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i == 0 ? "" : ",") + std::to_string(shape[i]);
  return text + "]";
}

Tensor::~Tensor() {
  if (tensor_ != nullptr) TF_DeleteTensor(tensor_);
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    if (tensor_ != nullptr) TF_DeleteTensor(tensor_);
    tensor_ = other.release();
  }
  return *this;
}

TF_Tensor* Tensor::release() {
  TF_Tensor* tensor = tensor_;
  tensor_ = nullptr;
  return tensor;
}

Tensor Tensor::copy_of(TF_DataType type, const std::vector<std::int64_t>& shape, const void* values, std::size_t count,
                       std::size_t element_size) {
  check_holds(shape, count);
  Tensor tensor(TF_AllocateTensor(type, shape.data(), rank_of(shape), count * element_size));
  // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
  if (count > 0) std::memcpy(TF_TensorData(tensor.get()), values, count * element_size);
  return tensor;
}

Tensor Tensor::borrowing_floats(const std::vector<std::int64_t>& shape, const float* values, std::size_t count) {
  check_holds(shape, count);
  // The cast is there because the C call takes a plain void pointer.
  return Tensor(TF_NewTensor(TF_FLOAT, shape.data(), rank_of(shape), const_cast<float*>(values), count * sizeof(float),
                             &leave_borrowed, nullptr));
}

Tensor Tensor::of_string(std::string_view bytes) {
  auto* text = static_cast<TF_TString*>(::operator new (sizeof(TF_TString), std::align_val_t{kTensorAlignment}));
  // The block is raw memory, so it has to be made a valid empty string before anything is copied
  // into it.
  TF_StringInit(text);
  TF_StringCopy(text, bytes.data(), bytes.size());
  // No dimensions make it a scalar, whose element count of 1 is what string_value asks for.
  return Tensor(TF_NewTensor(TF_STRING, nullptr, 0, text, sizeof(TF_TString), &release_string, nullptr));
}

std::vector<std::int64_t> Tensor::shape() const {
  std::vector<std::int64_t> dims(static_cast<std::size_t>(TF_NumDims(tensor_)));
  for (std::size_t d = 0; d < dims.size(); ++d) dims[d] = TF_Dim(tensor_, static_cast<int>(d));
  return dims;
}

std::vector<float> Tensor::float_values(const std::string& what) const {
  if (type() != TF_FLOAT) throw WorkerError(what + " is not float");
  const auto* values = static_cast<const float*>(data());
  return std::vector<float>(values, values + element_count());
}

std::string_view Tensor::string_value(const std::string& what) const {
  if (type() != TF_STRING || element_count() != 1) throw WorkerError(what + " is not a string");
  const auto* text = static_cast<const TF_TString*>(data());
  // The view points into this tensor's memory and must not outlive the tensor.
  return {TF_StringGetDataPointer(text), TF_StringGetSize(text)};
}

}  // namespace mlworker::tf
