// Values that cross the boundary to TensorFlow, in types of our own so that the rest
// of the worker never sees a TensorFlow header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace mlworker::tf {

// The alignment the library's tensors keep and its kernels check.
inline constexpr std::size_t kTensorAlignment = 64;

// Heap memory aligned as a tensor's, so that values kept in it can be fed to a session
// where they stand instead of being copied into a tensor first.
template <class T>
struct TensorAligned {
  using value_type = T;
  TensorAligned() = default;
  template <class U>
  TensorAligned(const TensorAligned<U>&) {}  // NOLINT(google-explicit-constructor): allocators convert
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new (n * sizeof(T), std::align_val_t{kTensorAlignment}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{kTensorAlignment}); }
  // Values a resize adds are left as they come: the caller writes them next.
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const TensorAligned&, const TensorAligned&) { return true; }
  friend bool operator!=(const TensorAligned&, const TensorAligned&) { return false; }
};

// A resize without a value leaves the new values unset (TensorAligned::construct): say
// resize(n, 0.0f) where zeros are meant.
using FeedValues = std::vector<float, TensorAligned<float>>;

inline FeedValues feed_values(const std::vector<float>& values) { return {values.begin(), values.end()}; }

struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // row-major
};

// 8-bit pixels, rows of (width x channels) values.
struct Image {
  int height = 0;
  int width = 0;
  int channels = 3;
  std::vector<std::uint8_t> pixels;
};

}  // namespace mlworker::tf
