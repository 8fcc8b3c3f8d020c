#include "tf/input_graphs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/failure.h"
#include "tf/summaries.h"
#include "tf/test_seed.h"

namespace mlworker::tf {
namespace {

// JPEG bytes -> float [1, height, width, depth].
TF_Output decoded_batch(const NameScope& root, TF_Output jpeg_input, int depth) {
  const TF_Output decoded =
      root.add("DecodeJpeg", "DecodeJpeg").input(jpeg_input).int_attr("channels", depth).finish_output();
  const TF_Output as_float = root.add("Cast", "Cast").input(decoded).type_attr("DstT", TF_FLOAT).finish_output();
  const NameScope expand = root.scope("ExpandDims");
  const TF_Output dim = expand.int_constant("dim", {0}, true);
  return expand.add_self("ExpandDims").input(as_float).input(dim).finish_output();
}

// The mean and the reciprocal are computed in double and then rounded to 32 bits,
// as the constants of the graphs this worker's models come from were. A division is
// not offered: the retrain session lets the library rewrite its graph, and a division
// by a constant would become a multiplication by its reciprocal, unlike its digest.
TF_Output normalised(const NameScope& root, TF_Output image, const ImagePreparation& input) {
  if (input.scaling != Scaling::multiply_by_reciprocal) {
    throw WorkerError("The retrain's input graphs multiply by the reciprocal of input_std and cannot divide by it");
  }
  const NameScope sub = root.scope("Sub");
  const TF_Output mean = sub.float_constant("y", static_cast<float>(input.mean.real));
  const TF_Output centred = sub.add_self("Sub").input(image).input(mean).finish_output();
  const NameScope mul = root.scope("Mul");
  const TF_Output reciprocal = mul.float_constant("y", static_cast<float>(1.0 / input.std.real));
  return mul.add_self("Mul").input(centred).input(reciprocal).finish_output();
}

// A scalar drawn uniformly from [low, high) on every run, as low + u x (high - low)
// with u from [0, 1): when low == high the draw is exactly low.
TF_Output uniform_scalar(const NameScope& root, std::string_view purpose, float low, float high) {
  const NameScope draw = root.scope("random_uniform");
  const RandomOpSeeds seeds = random_op_seeds(purpose);
  const TF_Output shape = draw.int_constant("shape", {});
  const TF_Output u =
      draw.add("RandomUniform", "RandomUniform").input(shape).type_attr("dtype", TF_FLOAT).seeds(seeds).finish_output();
  const TF_Output min = draw.float_constant("min", low);
  const TF_Output range = draw.binary("Sub", "sub", draw.float_constant("max", high), min);
  const TF_Output scaled = draw.binary("Mul", "mul", u, range);
  return draw.add_self("Add").input(scaled).input(min).finish_output();
}

// A piece of `size` at a uniformly random position of `image`, which must be at least
// that large (the caller makes sure).
TF_Output random_crop(const NameScope& root, TF_Output image, const ImagePreparation& input) {
  const NameScope crop = root.scope("random_crop");
  const TF_Output size = crop.int_constant("size", {input.height, input.width, input.depth});
  const TF_Output one = crop.int_constant("add/y", {1}, true);
  const TF_Output shape = crop.unary("Shape", "Shape", image);
  const TF_Output limit = crop.binary("Add", "add", crop.binary("Sub", "sub", shape, size), one);
  const TF_Output max = crop.int_constant("random_uniform/max", {std::numeric_limits<std::int32_t>::max()}, true);
  const TF_Output min = crop.int_constant("random_uniform/min", {0}, true);
  const TF_Output draw_shape = crop.int_constant("random_uniform/shape", {3});
  const TF_Output draw = crop.add("RandomUniformInt", "random_uniform")
                             .input(draw_shape)
                             .input(min)
                             .input(max)
                             .seeds(random_op_seeds("random_crop"))
                             .finish_output();
  const TF_Output offset = crop.binary("FloorMod", "mod", draw, limit);
  return crop.add_self("Slice").input(image).input(offset).input(size).finish_output();
}

// `image` [height, width, depth] mirrored left to right on half of the runs.
TF_Output random_flip_left_right(const NameScope& root, TF_Output image) {
  const NameScope flip = root.scope("random_flip_left_right");
  const TF_Output shape = flip.int_constant("random_uniform/shape", {});
  const TF_Output u = flip.add("RandomUniform", "random_uniform")
                          .input(shape)
                          .type_attr("dtype", TF_FLOAT)
                          .seeds(random_op_seeds("flip_left_right"))
                          .finish_output();
  const TF_Output mirror = flip.binary("Less", "Less", u, flip.float_constant("Less/y", 0.5f));
  const TF_Output mirrored = flip.binary("ReverseV2", "ReverseV2", image, flip.int_constant("ReverseV2/axis", {1}));
  return flip.add_self("SelectV2").input(mirror).input(mirrored).input(image).finish_output();
}

float percent_factor(double amount) { return static_cast<float>(1.0 + amount / 100.0); }

// Refuses amounts whose pre-crop image could be smaller than the crop (the crop would
// fail on some runs) or larger than kMaxPrecropSide a side, or whose brightness factor
// leaves a 32-bit float. Written so that NaN fails every test.
void check_amounts(const Distortions& d, const ImagePreparation& input) {
  const double margin = 1.0 + d.random_crop / 100.0;
  const double scale_low = std::min(1.0, 1.0 + d.random_scale / 100.0);
  const double scale_high = std::max(1.0, 1.0 + d.random_scale / 100.0);
  const double largest = margin * scale_high * std::max(input.height, input.width);
  // The graph computes the scale in 32-bit floats; the smallest product must still be 1.
  if (!(margin * scale_low >= 1.0) || !(largest <= kMaxPrecropSide) ||
      !(static_cast<float>(margin) * static_cast<float>(scale_low) >= 1.0f)) {
    throw WorkerError(fmt::format(
        "random_crop {} and random_scale {} must resize images for the {}x{} input to at least that size and to "
        "at most {} pixels a side before the crop",
        d.random_crop, d.random_scale, input.height, input.width, kMaxPrecropSide));
  }
  if (!(std::abs(d.random_brightness) / 100.0 + 1.0 <= FLT_MAX)) {
    throw WorkerError(
        fmt::format("random_brightness {} makes a brightness factor beyond a 32-bit float", d.random_brightness));
  }
}

}  // namespace

DecodingGraph add_decoding_graph(const NameScope& root, const ImagePreparation& input) {
  DecodingGraph graph;
  graph.jpeg_input = root.add("Placeholder", "DecodeJPGInput").type_attr("dtype", TF_STRING).finish_output();
  const TF_Output batch = decoded_batch(root, graph.jpeg_input, input.depth);
  const NameScope resize = root.scope("ResizeBilinear");
  const TF_Output size = resize.int_constant("size", {input.height, input.width});
  const TF_Output resized = resize.add_self("ResizeBilinear").input(batch).input(size).finish_output();
  graph.image = normalised(root, resized, input);
  return graph;
}

DistortionGraph add_distortion_graph(const NameScope& root, const Distortions& distortions,
                                     const ImagePreparation& input) {
  check_amounts(distortions, input);
  DistortionGraph graph;
  graph.jpeg_input = root.add("Placeholder", "DistortJPGInput").type_attr("dtype", TF_STRING).finish_output();
  const TF_Output batch = decoded_batch(root, graph.jpeg_input, input.depth);

  const TF_Output margin_scale = root.float_constant("margin_scale", percent_factor(distortions.random_crop));
  const TF_Output resize_scale = uniform_scalar(root, "random_scale", 1.0f, percent_factor(distortions.random_scale));
  const TF_Output scale = root.binary("Mul", "scale_value", margin_scale, resize_scale);
  const NameScope precrop = root.scope("precrop_shape");
  const TF_Output input_sides = precrop.constant(
      "Mul/y", Tensor::of_floats({2}, {static_cast<float>(input.height), static_cast<float>(input.width)}));
  const TF_Output sides = precrop.binary("Mul", "Mul", scale, input_sides);
  // Casting to an integer drops the fraction: 1.5 x 299 = 448.5 becomes 448.
  graph.precrop_shape = precrop.add_self("Cast").input(sides).type_attr("DstT", TF_INT32).finish_output();

  const TF_Output resized = root.binary("ResizeBilinear", "ResizeBilinear", batch, graph.precrop_shape);
  const TF_Output unbatched =
      root.add("Squeeze", "Squeeze").input(resized).int_list_attr("squeeze_dims", {0}).finish_output();
  TF_Output image = random_crop(root, unbatched, input);
  if (distortions.flip_left_right) image = random_flip_left_right(root, image);

  const TF_Output brightness = uniform_scalar(root, "random_brightness", percent_factor(-distortions.random_brightness),
                                              percent_factor(distortions.random_brightness));
  const TF_Output brightened = root.binary("Mul", "Mul", image, brightness);

  const NameScope result = root.scope("DistortResult");
  const TF_Output dim = result.int_constant("dim", {0}, true);
  const TF_Output normalised_image = normalised(root, brightened, input);
  graph.image = result.add_self("ExpandDims").input(normalised_image).input(dim).finish_output();
  return graph;
}

}  // namespace mlworker::tf
