#include "tf/input_graphs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/failure.h"
#include "support/failure_text.h"
#include "support/image_preparations.h"
#include "tf/graph_names.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/session_run.h"
#include "tf/stand_ins/jpeg_encoding.h"

namespace mlworker::tf {
namespace {

using ::testing::HasSubstr;
using testing::retrain_preparation;

// The decoding and distortion graphs side by side, alone in a session of their own.
class InputGraphs {
 public:
  InputGraphs(const Distortions& distortions, const ImagePreparation& input) {
    GraphNames names;
    const NameScope root(graph_, names);
    const DecodingGraph decoding = add_decoding_graph(root, input);
    const DistortionGraph distortion = add_distortion_graph(root, distortions, input);
    decoding_input_ = decoding.jpeg_input;
    decoded_ = decoding.image;
    distortion_input_ = distortion.jpeg_input;
    precrop_shape_ = tensor_name(distortion.precrop_shape);
    distorted_ = distortion.image;
    session_ = std::make_unique<Session>(graph_, SessionConfig{}, "Cannot create the session");
  }

  // One run of the distortion graph: the tensors `fetches` names, in order, after
  // DistortResult itself.
  std::vector<Tensor> distort(const std::string& jpeg, const std::vector<std::string>& fetches = {}) {
    std::vector<TF_Output> outputs = {distorted_};
    for (const std::string& fetch : fetches) outputs.push_back(graph_.output(fetch));
    return run(distortion_input_, jpeg, outputs);
  }
  std::vector<float> distorted(const std::string& jpeg) { return values(distort(jpeg)[0]); }
  std::vector<float> decoded(const std::string& jpeg) { return values(run(decoding_input_, jpeg, {decoded_})[0]); }
  const std::string& precrop_shape() const { return precrop_shape_; }

  static std::vector<float> values(const Tensor& tensor) { return tensor.float_values("The image"); }

 private:
  std::vector<Tensor> run(TF_Output input, const std::string& jpeg, const std::vector<TF_Output>& fetches) {
    std::vector<Feed> feeds;
    feeds.push_back({input, Tensor::of_string(jpeg)});
    std::vector<Tensor> outputs;
    run_within_limit(*session_, std::move(feeds), fetches, {}, &outputs, kRunTimeLimit, "the input graphs")
        .check("Cannot run the input graphs");
    return outputs;
  }

  Graph graph_;
  std::unique_ptr<Session> session_;
  TF_Output decoding_input_{}, decoded_{}, distortion_input_{}, distorted_{};
  std::string precrop_shape_;
};

std::vector<std::int64_t> dims_of(const Tensor& tensor) { return tensor.shape(); }

std::vector<int> ints_of(const Tensor& tensor) {
  if (tensor.type() != TF_INT32) throw WorkerError("not int32");
  const auto* values = static_cast<const std::int32_t*>(tensor.data());
  return std::vector<int>(values, values + tensor.element_count());
}

// Grey levels rising from left to right, so that a mirrored copy differs everywhere.
std::string left_to_right_ramp(int height, int width) {
  Image image{height, width, 3, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto level = static_cast<std::uint8_t>(x * 250 / (width - 1));
      image.pixels.insert(image.pixels.end(), {level, level, level});
    }
  }
  return encode_jpeg(image);
}

std::string grey_jpeg(int size, std::uint8_t level) {
  Image image{size, size, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(size * size * 3), level)};
  return encode_jpeg(image);
}

// [1, height, width, depth] values mirrored left to right.
std::vector<float> mirrored(const std::vector<float>& image, int height, int width, int depth) {
  std::vector<float> out(image.size());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < depth; ++c) {
        out[static_cast<std::size_t>((y * width + x) * depth + c)] =
            image[static_cast<std::size_t>((y * width + (width - 1 - x)) * depth + c)];
      }
    }
  }
  return out;
}

TEST(DistortionGraph, ResizesByBothScalesWithTheFractionDroppedThenCutsTheNetworksSize) {
  struct Case {
    double random_crop;
    double random_scale;
    int height, width;
    int low_height, low_width;    // the pre-crop size with r = 1
    int high_height, high_width;  // an exclusive bound of it
  };
  const std::string jpeg = noisy_jpeg(40, 3);
  for (const Case& c : {Case{50, 0, 299, 299, 448, 448, 449, 449},  // 448.5, fraction dropped
                        Case{0, 0, 13, 21, 13, 21, 14, 22},         // nothing to cut away
                        Case{10, 0, 224, 160, 246, 176, 247, 177},  // 246.4 and 176.0
                        Case{0, 50, 20, 30, 20, 30, 30, 45},        // r from [1, 1.5)
                        Case{100, 50, 10, 10, 20, 20, 30, 30}}) {   // m x r from [2, 3)
    SCOPED_TRACE(::testing::Message() << c.random_crop << "% crop, " << c.random_scale << "% scale, " << c.height << "x"
                                      << c.width);
    InputGraphs graphs({false, c.random_crop, c.random_scale, 0}, retrain_preparation(c.height, c.width, 3, 0, 1));
    std::set<std::vector<int>> sizes;
    for (int run = 0; run < 40; ++run) {
      const std::vector<Tensor> out = graphs.distort(jpeg, {graphs.precrop_shape()});
      EXPECT_EQ(dims_of(out[0]), (std::vector<std::int64_t>{1, c.height, c.width, 3}));
      const std::vector<int> size = ints_of(out[1]);
      ASSERT_EQ(size.size(), 2u);
      EXPECT_GE(size[0], c.low_height);
      EXPECT_LT(size[0], c.high_height);
      EXPECT_GE(size[1], c.low_width);
      EXPECT_LT(size[1], c.high_width);
      sizes.insert(size);
    }
    if (c.random_scale == 0) {
      EXPECT_EQ(sizes, (std::set<std::vector<int>>{{c.low_height, c.low_width}})) << "the margin alone is constant";
    } else {
      EXPECT_GT(sizes.size(), 5u) << "the resize scale is not drawn anew on every run";
    }
  }
}

// The crop is a window of the resized image, at a position drawn uniformly from every
// possible one: both edges are reached.
TEST(DistortionGraph, CutsAWindowAtEveryPossiblePosition) {
  InputGraphs graphs({false, 50, 0, 0}, retrain_preparation(8, 8, 1, 0, 1));  // 12 x 12 before the crop: offsets 0 to 4
  const std::string jpeg = noisy_jpeg(30, 7);
  std::set<int> rows, columns;
  for (int run = 0; run < 200; ++run) {
    const std::vector<Tensor> out = graphs.distort(jpeg, {"Squeeze:0"});
    const std::vector<float> crop = InputGraphs::values(out[0]);
    const std::vector<float> whole = InputGraphs::values(out[1]);
    ASSERT_EQ(dims_of(out[1]), (std::vector<std::int64_t>{12, 12, 1}));
    int found = 0;
    for (int dy = 0; dy <= 4; ++dy) {
      for (int dx = 0; dx <= 4; ++dx) {
        bool same = true;
        for (int y = 0; y < 8 && same; ++y) {
          for (int x = 0; x < 8 && same; ++x) {
            same = crop[static_cast<std::size_t>(y * 8 + x)] == whole[static_cast<std::size_t>((y + dy) * 12 + x + dx)];
          }
        }
        if (same) {
          rows.insert(dy);
          columns.insert(dx);
          ++found;
        }
      }
    }
    ASSERT_EQ(found, 1) << "the crop is not one window of the resized image";
  }
  EXPECT_EQ(rows, (std::set<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(columns, (std::set<int>{0, 1, 2, 3, 4}));
}

// A uniform grey image shows the brightness factor in every value.
TEST(DistortionGraph, MultipliesEachImageByOneFreshFactorWithinTheBrightnessAmount) {
  const std::string jpeg = grey_jpeg(16, 100);
  InputGraphs graphs({false, 0, 0, 10}, retrain_preparation(16, 16, 3, 0, 1));
  float lowest = 2, highest = 0;
  std::vector<float> factors;
  for (int run = 0; run < 300; ++run) {
    const std::vector<float> image = graphs.distorted(jpeg);
    const float factor = image[0] / 100.0f;
    for (float v : image) ASSERT_EQ(v, image[0]) << "more than one factor in one image";
    ASSERT_GE(factor, 0.9f);
    ASSERT_LT(factor, 1.1f);
    lowest = std::min(lowest, factor);
    highest = std::max(highest, factor);
    factors.push_back(factor);
  }
  EXPECT_LT(lowest, 0.92f) << "the factors do not spread over the range";
  EXPECT_GT(highest, 1.08f) << "the factors do not spread over the range";

  // No fixed seed: another graph draws other factors.
  InputGraphs other({false, 0, 0, 10}, retrain_preparation(16, 16, 3, 0, 1));
  std::vector<float> other_factors;
  for (int run = 0; run < 5; ++run) other_factors.push_back(other.distorted(jpeg)[0] / 100.0f);
  EXPECT_NE(other_factors, std::vector<float>(factors.begin(), factors.begin() + 5));
}

TEST(DistortionGraph, MirrorsAboutHalfOfTheRunsOnlyWhenAsked) {
  const std::string jpeg = left_to_right_ramp(6, 10);
  InputGraphs plain({false, 0, 0, 0}, retrain_preparation(6, 10, 3, 0, 1));
  const std::vector<float> upright = plain.distorted(jpeg);
  const std::vector<float> mirror = mirrored(upright, 6, 10, 3);
  ASSERT_NE(upright, mirror);

  InputGraphs flipping({true, 0, 0, 0}, retrain_preparation(6, 10, 3, 0, 1));
  int flips = 0;
  const int runs = 400;
  for (int run = 0; run < runs; ++run) {
    EXPECT_EQ(plain.distorted(jpeg), upright) << "mirrored without flip_left_right";
    const std::vector<float> image = flipping.distorted(jpeg);
    if (image == mirror) {
      ++flips;
    } else {
      ASSERT_EQ(image, upright) << "neither the image nor its mirror";
    }
  }
  // Binomial(400, 1/2): 200 with a standard deviation of 10.
  EXPECT_GT(flips, 150);
  EXPECT_LT(flips, 250);
}

TEST(DistortionGraph, WithEveryAmountZeroIsTheDecodingGraph) {
  // Resized from 50 x 50 to 30 x 20, then shifted and scaled as the network wants.
  const std::string jpeg = noisy_jpeg(50, 11);
  InputGraphs graphs({false, 0, 0, 0}, retrain_preparation(30, 20, 3, 127.5, 64));
  const std::vector<float> decoded = graphs.decoded(jpeg);
  ASSERT_EQ(decoded.size(), 30u * 20u * 3u);
  for (int run = 0; run < 5; ++run) EXPECT_EQ(graphs.distorted(jpeg), decoded);
}

TEST(DistortionGraph, RefusesAmountsThatMakeThePreCropImageTooSmallOrTooLarge) {
  struct Case {
    Distortions distortions;
    std::string names;  // empty: accepted
  };
  for (const Case& c : {
           Case{{false, -10, 0, 0}, "random_crop -10 and random_scale 0"},       // smaller than the crop
           Case{{false, 0, -50, 0}, "random_crop 0 and random_scale -50"},       // r from (0.5, 1]
           Case{{false, 100, -50, 0}, ""},                                       // m x r from (1, 2]
           Case{{false, 1260, 0, 0}, ""},                                        // 13.6 x 299 = 4066
           Case{{false, 1300, 0, 0}, "random_crop 1300 and random_scale 0"},     // 4185 a side
           Case{{false, 0, 1e300, 0}, "random_crop 0 and random_scale 1e+300"},  // beyond any memory
           Case{{false, 0, 0, 1e41}, "random_brightness 1e+41"},
           Case{{true, 0, 0, -30}, ""},  // a reversed range is still a range
       }) {
    SCOPED_TRACE(c.names);
    const auto build = [&] { InputGraphs graphs(c.distortions, retrain_preparation(299, 299, 3, 0, 1)); };
    if (c.names.empty()) {
      EXPECT_NO_THROW(build());
    } else {
      const std::string e = mlworker::testing::failure_of([&] { build(); });
      EXPECT_NE(e, "") << "accepted";
      EXPECT_THAT(e, HasSubstr(c.names));
    }
  }
}

}  // namespace
}  // namespace mlworker::tf
