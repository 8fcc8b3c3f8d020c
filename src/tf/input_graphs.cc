#include "tf/input_graphs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/failure.h"
#include "tensorflow/cc/ops/array_ops.h"
#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/cc/ops/image_ops.h"
#include "tensorflow/cc/ops/math_ops.h"
#include "tensorflow/cc/ops/random_ops.h"
#include "tf/test_seed.h"

namespace mlworker::tf {
namespace ops = tensorflow::ops;
namespace {

// JPEG bytes -> float [1, height, width, depth].
tensorflow::Output decoded_batch(const NameScope& root, const tensorflow::Output& jpeg_input, int depth) {
  auto decoded = ops::DecodeJpeg(root.op("DecodeJpeg"), jpeg_input, ops::DecodeJpeg::Channels(depth));
  auto as_float = ops::Cast(root.op("Cast"), decoded, tensorflow::DT_FLOAT);
  const NameScope expand = root.scope("ExpandDims");
  return ops::ExpandDims(expand.self(), as_float, ops::Const(expand.op("dim"), 0));
}

// The mean and the reciprocal are computed in double and then rounded to 32 bits,
// as the constants of the graphs this worker's models come from were.
tensorflow::Output normalised(const NameScope& root, const tensorflow::Output& image, const InputSpec& input) {
  const NameScope sub = root.scope("Sub");
  auto centred = ops::Sub(sub.self(), image, ops::Const(sub.op("y"), static_cast<float>(input.mean)));
  const NameScope mul = root.scope("Mul");
  return ops::Mul(mul.self(), centred, ops::Const(mul.op("y"), static_cast<float>(1.0 / input.std)));
}

// A scalar drawn uniformly from [low, high) on every run, as low + u x (high - low)
// with u from [0, 1): when low == high the draw is exactly low.
tensorflow::Output uniform_scalar(const NameScope& root, std::string_view purpose, float low, float high) {
  const NameScope draw = root.scope("random_uniform");
  const RandomOpSeeds seeds = random_op_seeds(purpose);
  auto u = ops::RandomUniform(draw.op("RandomUniform"), ops::Const(draw.op("shape"), std::initializer_list<int>{}),
                              tensorflow::DT_FLOAT, ops::RandomUniform::Seed(seeds.seed).Seed2(seeds.seed2));
  auto min = ops::Const(draw.op("min"), low);
  auto range = ops::Sub(draw.op("sub"), ops::Const(draw.op("max"), high), min);
  return ops::Add(draw.self(), ops::Mul(draw.op("mul"), u, range), min);
}

// A piece of `size` at a uniformly random position of `image`, which must be at least
// that large (the caller makes sure).
tensorflow::Output random_crop(const NameScope& root, const tensorflow::Output& image, const InputSpec& input) {
  const NameScope crop = root.scope("random_crop");
  auto size = ops::Const(crop.op("size"), {input.height, input.width, input.depth});
  auto limit = ops::Add(crop.op("add"), ops::Sub(crop.op("sub"), ops::Shape(crop.op("Shape"), image), size),
                        ops::Const(crop.op("add/y"), 1));
  const RandomOpSeeds seeds = random_op_seeds("random_crop");
  auto draw = ops::RandomUniformInt(crop.op("random_uniform"), ops::Const(crop.op("random_uniform/shape"), {3}),
                                    ops::Const(crop.op("random_uniform/min"), 0),
                                    ops::Const(crop.op("random_uniform/max"), std::numeric_limits<std::int32_t>::max()),
                                    ops::RandomUniformInt::Seed(seeds.seed).Seed2(seeds.seed2));
  auto offset = ops::FloorMod(crop.op("mod"), draw, limit);
  return ops::Slice(crop.self(), image, offset, size);
}

// `image` [height, width, depth] mirrored left to right on half of the runs.
tensorflow::Output random_flip_left_right(const NameScope& root, const tensorflow::Output& image) {
  const NameScope flip = root.scope("random_flip_left_right");
  const RandomOpSeeds seeds = random_op_seeds("flip_left_right");
  auto u = ops::RandomUniform(flip.op("random_uniform"),
                              ops::Const(flip.op("random_uniform/shape"), std::initializer_list<int>{}),
                              tensorflow::DT_FLOAT, ops::RandomUniform::Seed(seeds.seed).Seed2(seeds.seed2));
  auto mirror = ops::Less(flip.op("Less"), u, ops::Const(flip.op("Less/y"), 0.5f));
  auto mirrored = ops::Reverse(flip.op("ReverseV2"), image, ops::Const(flip.op("ReverseV2/axis"), {1}));
  return ops::SelectV2(flip.self(), mirror, mirrored, image);
}

float percent_factor(double amount) { return static_cast<float>(1.0 + amount / 100.0); }

// Refuses amounts whose pre-crop image could be smaller than the crop (the crop would
// fail on some runs) or larger than kMaxPrecropSide a side, or whose brightness factor
// leaves a 32-bit float. Written so that NaN fails every test.
void check_amounts(const Distortions& d, const InputSpec& input) {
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

DecodingGraph add_decoding_graph(const NameScope& root, const InputSpec& input) {
  DecodingGraph graph;
  graph.jpeg_input = ops::Placeholder(root.op("DecodeJPGInput"), tensorflow::DT_STRING);
  const tensorflow::Output batch = decoded_batch(root, graph.jpeg_input, input.depth);
  const NameScope resize = root.scope("ResizeBilinear");
  auto resized = ops::ResizeBilinear(resize.self(), batch, ops::Const(resize.op("size"), {input.height, input.width}));
  graph.image = normalised(root, resized, input);
  return graph;
}

DistortionGraph add_distortion_graph(const NameScope& root, const Distortions& distortions, const InputSpec& input) {
  check_amounts(distortions, input);
  DistortionGraph graph;
  graph.jpeg_input = ops::Placeholder(root.op("DistortJPGInput"), tensorflow::DT_STRING);
  const tensorflow::Output batch = decoded_batch(root, graph.jpeg_input, input.depth);

  auto margin_scale = ops::Const(root.op("margin_scale"), percent_factor(distortions.random_crop));
  const tensorflow::Output resize_scale =
      uniform_scalar(root, "random_scale", 1.0f, percent_factor(distortions.random_scale));
  auto scale = ops::Mul(root.op("scale_value"), margin_scale, resize_scale);
  const NameScope precrop = root.scope("precrop_shape");
  auto sides =
      ops::Mul(precrop.op("Mul"), scale,
               ops::Const(precrop.op("Mul/y"), {static_cast<float>(input.height), static_cast<float>(input.width)}));
  // Casting to an integer drops the fraction: 1.5 x 299 = 448.5 becomes 448.
  graph.precrop_shape = ops::Cast(precrop.self(), sides, tensorflow::DT_INT32);

  auto resized = ops::ResizeBilinear(root.op("ResizeBilinear"), batch, graph.precrop_shape);
  auto unbatched = ops::Squeeze(root.op("Squeeze"), resized, ops::Squeeze::Axis({0}));
  tensorflow::Output image = random_crop(root, unbatched, input);
  if (distortions.flip_left_right) image = random_flip_left_right(root, image);

  const tensorflow::Output brightness =
      uniform_scalar(root, "random_brightness", percent_factor(-distortions.random_brightness),
                     percent_factor(distortions.random_brightness));
  auto brightened = ops::Mul(root.op("Mul"), image, brightness);

  const NameScope result = root.scope("DistortResult");
  graph.image = ops::ExpandDims(result.self(), normalised(root, brightened, input), ops::Const(result.op("dim"), 0));
  return graph;
}

}  // namespace mlworker::tf
