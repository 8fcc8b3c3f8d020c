// Image work done in TensorFlow: preparing image bytes as network input.
#pragma once

#include <memory>
#include <string>

#include "tf/image_preparation.h"
#include "tf/tensor.h"

namespace mlworker::tf {

// Image bytes -> float tensor [1, height, width, depth], prepared as an ImagePreparation
// says, its last step exactly that (the library is not let rewrite a division into a
// multiplication). The graph is built once and run per image.
class ImagePreparer {
 public:
  explicit ImagePreparer(const ImagePreparation& preparation);
  ~ImagePreparer();
  ImagePreparer(const ImagePreparer&) = delete;
  ImagePreparer& operator=(const ImagePreparer&) = delete;

  FloatTensor prepare(const std::string& jpeg_bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mlworker::tf
