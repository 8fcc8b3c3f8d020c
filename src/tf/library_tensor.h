// A tensor of TensorFlow's C interface, owned: its type, shape and values. Included only
// inside src/tf/.
//
// A tensor made here either holds a copy of its values or borrows them: a borrowed
// tensor reads the caller's memory where it stands, which must then stay live and
// unchanged while the tensor, or any run it was fed to, is in use. The library reads
// borrowed memory in place only when it is aligned as its own (kTensorAlignment,
// tf/tensor.h); it copies memory that is not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tensorflow/c/tf_tensor.h"

namespace mlworker::tf {

class Tensor {
 public:
  Tensor() = default;
  // Takes `tensor` (nullptr for none).
  explicit Tensor(TF_Tensor* tensor) : tensor_(tensor) {}
  ~Tensor();
  Tensor(Tensor&& other) noexcept : tensor_(other.release()) {}
  Tensor& operator=(Tensor&& other) noexcept;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // `count` values of `type`, `element_size` bytes each, copied from `values`. A
  // WorkerError when `shape` does not hold `count` values:
  //   "A tensor of [1,4,4,3] cannot hold 12 values"
  static Tensor copy_of(TF_DataType type, const std::vector<std::int64_t>& shape, const void* values, std::size_t count,
                        std::size_t element_size);
  static Tensor of_floats(const std::vector<std::int64_t>& shape, const std::vector<float>& values) {
    return copy_of(TF_FLOAT, shape, values.data(), values.size(), sizeof(float));
  }
  static Tensor of_ints(const std::vector<std::int64_t>& shape, const std::vector<std::int32_t>& values) {
    return copy_of(TF_INT32, shape, values.data(), values.size(), sizeof(std::int32_t));
  }
  // `count` floats read where they stand (see the top).
  static Tensor borrowing_floats(const std::vector<std::int64_t>& shape, const float* values, std::size_t count);
  // A scalar string holding a copy of `bytes`.
  static Tensor of_string(std::string_view bytes);

  explicit operator bool() const { return tensor_ != nullptr; }
  TF_Tensor* get() const { return tensor_; }
  TF_Tensor* release();

  TF_DataType type() const { return TF_TensorType(tensor_); }
  std::vector<std::int64_t> shape() const;
  std::size_t element_count() const { return static_cast<std::size_t>(TF_TensorElementCount(tensor_)); }
  const void* data() const { return TF_TensorData(tensor_); }

  // The values of a float tensor; a WorkerError "<what> is not float" for another type.
  std::vector<float> float_values(const std::string& what) const;
  // The bytes of a scalar string; a WorkerError "<what> is not a string" for another type.
  std::string_view string_value(const std::string& what) const;

 private:
  TF_Tensor* tensor_ = nullptr;
};

// "[1,4,4,3]", as the library writes a shape.
std::string shape_text(const std::vector<std::int64_t>& shape);

}  // namespace mlworker::tf
