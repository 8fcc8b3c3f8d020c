// How an image is prepared for a network, in this order: its bytes decoded to `depth`
// channels, converted to 32-bit floats, given a batch dimension of 1, resized bilinearly
// (without half-pixel centres) to `height` x `width`, `mean` subtracted as a 32-bit
// float, and then the last step, `scaling`:
//
//   multiply_by_reciprocal  times the 32-bit reciprocal of `std` (worked out in double),
//                           as the retrain's graphs and the base networks' own graphs do
//   divide                  a true 32-bit division by `std`, as the labelling job does
//
// The two agree for every pixel exactly when that reciprocal is a power of two. Sizes
// stand height first, as the library's shapes do. `mean` and `std` keep the kind they
// were written in (model.json writes 128 and 127.5 back as they came); the preparation
// reads only their values.
#pragma once

#include "common/number.h"

namespace mlworker::tf {

enum class Scaling { multiply_by_reciprocal, divide };

struct ImagePreparation {
  int height = 0;
  int width = 0;
  int depth = 3;
  Number mean;
  Number std = Number::of_integer(1);
  Scaling scaling = Scaling::divide;
};

}  // namespace mlworker::tf
