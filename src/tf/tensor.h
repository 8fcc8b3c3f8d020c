// Values that cross the boundary to TensorFlow, in types of our own so that the rest
// of the worker never sees a TensorFlow header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mlworker::tf {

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
