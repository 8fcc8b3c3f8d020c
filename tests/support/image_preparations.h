// The two jobs' preparations of an image, as tests write them: the retrain's, which
// multiplies by the reciprocal of the std, and the labelling job's, which divides by it
// and decodes to 3 channels. Sizes stand height first.
#pragma once

#include "common/number.h"
#include "tf/image_preparation.h"

namespace mlworker::tf::testing {

inline ImagePreparation retrain_preparation(int height, int width, int depth, double mean, double std) {
  return {height, width, depth, Number::of_real(mean), Number::of_real(std), Scaling::multiply_by_reciprocal};
}

inline ImagePreparation labelling_preparation(int height, int width, double mean, double std) {
  return {height, width, 3, Number::of_real(mean), Number::of_real(std), Scaling::divide};
}

}  // namespace mlworker::tf::testing
