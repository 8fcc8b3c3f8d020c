// The graphs that turn JPEG bytes into the image the base network wants.
//
// Decoding graph, for the bottleneck cache:
//
//   DecodeJPGInput  string placeholder, one image's bytes
//   DecodeJpeg      input.depth channels, 8-bit [height, width, depth]
//   Cast            to 32-bit floats
//   ExpandDims      a leading batch dimension of 1
//   ResizeBilinear  to [input.height, input.width]
//   Sub, Mul        minus input.mean, then times 1.0 / input.std: a multiplication by
//                   the reciprocal, whose last bit can differ from a true division
//
// Distortion graph, for training on varied copies (amounts in percent):
//
//   DistortJPGInput         string placeholder; decoded, cast and batched as above
//   margin_scale            constant m = 1 + random_crop / 100
//   random_uniform          r drawn from [1, 1 + random_scale / 100)
//   scale_value             s = m x r
//   precrop_shape           [s x input.height, s x input.width], fraction dropped (int32)
//   ResizeBilinear, Squeeze bilinear resize to that size, batch dimension dropped
//   random_crop             a piece of exactly [input.height, input.width, input.depth] at
//                           a uniformly random position
//   random_flip_left_right  mirrored with probability 1/2 (only with flip_left_right)
//   random_uniform_1, Mul   one brightness factor from [1 - b / 100, 1 + b / 100)
//   Sub, Mul                minus input.mean, times 1.0 / input.std
//   DistortResult           a leading batch dimension: [1, height, width, depth]
//
// Every draw is made anew on every run, independently, from the library's unseeded
// generators (seeded only by a test, tf/test_seed.h); an amount of 0 makes its draw a
// constant 1.
//
// Each name is made unique in the graph (on Inception v3 most become "<name>_1"). The
// preparation's last step must be Scaling::multiply_by_reciprocal (a WorkerError otherwise).
#pragma once

#include "tf/graph_parts.h"
#include "tf/image_preparation.h"
#include "tf/name_scope.h"

namespace mlworker::tf {

struct DecodingGraph {
  TF_Output jpeg_input;  // fed a scalar string
  TF_Output image;       // float [1, input.height, input.width, input.depth]
};

DecodingGraph add_decoding_graph(const NameScope& root, const ImagePreparation& input);

struct DistortionGraph {
  TF_Output jpeg_input;     // fed a scalar string
  TF_Output precrop_shape;  // int32 [2]: the size resized to before the crop
  TF_Output image;          // DistortResult, float [1, input.height, input.width, input.depth]
};

DistortionGraph add_distortion_graph(const NameScope& root, const Distortions& distortions,
                                     const ImagePreparation& input);

}  // namespace mlworker::tf
