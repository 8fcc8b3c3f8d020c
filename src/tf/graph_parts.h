// What the parts a retrain run adds to its graph are built from, besides the images'
// preparation (tf/image_preparation.h): how training images are varied, and the final
// layer's shape.
#pragma once

#include <string>

namespace mlworker::tf {

// How training images are varied, amounts in percent (see input_graphs.h). The
// pre-crop image must never be smaller than the network's input nor larger than
// kMaxPrecropSide a side; amounts that allow either, or a brightness factor outside
// a 32-bit float, are a WorkerError naming the setting.
struct Distortions {
  bool flip_left_right = false;
  double random_crop = 0;
  double random_scale = 0;
  double random_brightness = 0;
};
inline constexpr int kMaxPrecropSide = 4096;

struct FinalLayerSpec {
  int class_count = 0;  // C
  std::string final_tensor_name = "final_result";
  int bottleneck_size = 0;  // B
  double learning_rate = 0.01;
  bool quantize_layer = false;  // train on fake-quantised weights, biases and logits
};

}  // namespace mlworker::tf
