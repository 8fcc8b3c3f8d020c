#include "tf/image_ops.h"
#include "tf/stand_ins/jpeg_encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <iomanip>

#include "common/failure.h"
#include "common/image_header.h"
#include "support/failure_text.h"
#include "support/image_preparations.h"

namespace mlworker::tf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::labelling_preparation;

Image uniform_image(int height, int width, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image{height, width, 3, {}};
  for (int i = 0; i < height * width; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return image;
}

// Grey columns: the left half `left`, the right half `right`, each half a whole number of
// 8x8 JPEG blocks so that the blocks stay flat through compression.
Image two_halves(int height, int half_width, std::uint8_t left, std::uint8_t right) {
  Image image{height, 2 * half_width, 3, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < 2 * half_width; ++x) {
      const std::uint8_t v = x < half_width ? left : right;
      image.pixels.insert(image.pixels.end(), {v, v, v});
    }
  }
  return image;
}

Image gradient_image(int height, int width) {
  Image image{height, width, 3, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.pixels.insert(image.pixels.end(), {static_cast<std::uint8_t>(x * 255 / (width - 1)),
                                               static_cast<std::uint8_t>(y * 255 / (height - 1)), 128});
    }
  }
  return image;
}

float at(const FloatTensor& t, std::int64_t y, std::int64_t x, int c) {
  return t.values[static_cast<size_t>((y * t.shape[2] + x) * 3 + c)];
}

// Bilinear resizing as TensorFlow's legacy mode does it (align_corners and
// half_pixel_centers both false): output pixel i samples input coordinate i * in / out.
FloatTensor legacy_bilinear(const FloatTensor& in, int out_h, int out_w) {
  const std::int64_t in_h = in.shape[1], in_w = in.shape[2];
  const float scale_y = static_cast<float>(in_h) / static_cast<float>(out_h);
  const float scale_x = static_cast<float>(in_w) / static_cast<float>(out_w);
  FloatTensor out{{1, out_h, out_w, 3}, {}};
  for (int y = 0; y < out_h; ++y) {
    const float sy = static_cast<float>(y) * scale_y;
    const auto y0 = static_cast<std::int64_t>(std::floor(sy));
    const std::int64_t y1 = std::min<std::int64_t>(y0 + 1, in_h - 1);
    const float dy = sy - static_cast<float>(y0);
    for (int x = 0; x < out_w; ++x) {
      const float sx = static_cast<float>(x) * scale_x;
      const auto x0 = static_cast<std::int64_t>(std::floor(sx));
      const std::int64_t x1 = std::min<std::int64_t>(x0 + 1, in_w - 1);
      const float dx = sx - static_cast<float>(x0);
      for (int c = 0; c < 3; ++c) {
        const float top = at(in, y0, x0, c) + (at(in, y0, x1, c) - at(in, y0, x0, c)) * dx;
        const float bottom = at(in, y1, x0, c) + (at(in, y1, x1, c) - at(in, y1, x0, c)) * dx;
        out.values.push_back(top + (bottom - top) * dy);
      }
    }
  }
  return out;
}

TEST(ImagePreparer, UniformColourKeepsItsCentredAndScaledValueEverywhere) {
  const std::string jpeg = encode_jpeg(uniform_image(16, 16, 200, 30, 90));
  ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");  // JPEG start-of-image marker

  ImagePreparer preparation(labelling_preparation(24, 20, 128.0, 64.0));
  const auto start = std::chrono::steady_clock::now();
  const FloatTensor prepared = preparation.prepare(jpeg);
  const double first_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("first_prepare_seconds", std::to_string(first_seconds));

  EXPECT_THAT(prepared.shape, ElementsAre(1, 24, 20, 3));
  ASSERT_EQ(prepared.values.size(), 24u * 20u * 3u);
  const float expected[3] = {(200 - 128) / 64.0f, (30 - 128) / 64.0f, (90 - 128) / 64.0f};
  const float jpeg_tolerance = 3 / 64.0f;  // a few levels of colour-conversion rounding
  for (size_t i = 0; i < prepared.values.size(); ++i) {
    ASSERT_NEAR(prepared.values[i], expected[i % 3], jpeg_tolerance) << "value " << i;
  }
  // Uniform in, uniform out: every pixel equal to the first one.
  for (size_t i = 3; i < prepared.values.size(); ++i) ASSERT_EQ(prepared.values[i], prepared.values[i % 3]) << i;
}

TEST(ImagePreparer, DividesByTheStandardDeviationInThirtyTwoBitFloats) {
  // A flat block at level 1 survives JPEG exactly, and resizing to the same size keeps it.
  const std::string jpeg = encode_jpeg(uniform_image(8, 8, 1, 1, 1));
  ImagePreparer identity(labelling_preparation(8, 8, 0.0, 1.0));
  const FloatTensor decoded = identity.prepare(jpeg);
  for (float v : decoded.values) ASSERT_EQ(v, 1.0f) << "the JPEG round trip changed the level";

  ImagePreparer preparation(labelling_preparation(8, 8, 127.5, 127.5));
  const FloatTensor prepared = preparation.prepare(jpeg);
  ASSERT_EQ(prepared.values.size(), 8u * 8u * 3u);
  volatile float numerator = -126.5f, denominator = 127.5f;
  const float quotient = numerator / denominator;
  EXPECT_EQ(static_cast<double>(quotient), -0.9921568632125854);
  for (float v : prepared.values) {
    ASSERT_EQ(static_cast<double>(v), -0.9921568632125854)
        << std::setprecision(17) << v << " (-0.9921569228172302 is a multiplication by the reciprocal)";
  }

  // The retrain's last step, asked for, is the multiplication by the 32-bit reciprocal.
  ImagePreparer multiplying(testing::retrain_preparation(8, 8, 3, 127.5, 127.5));
  for (float v : multiplying.prepare(jpeg).values) ASSERT_EQ(static_cast<double>(v), -0.9921569228172302);
}

TEST(ImagePreparer, ResizesBilinearlyWithoutHalfPixelCentres) {
  // Flat halves 40 | 200, 8 columns each, doubled in width: output column 15 samples input
  // 7.5, halfway between the halves; half-pixel centres would give 0.75/0.25 blends instead.
  const std::string halves = encode_jpeg(two_halves(8, 8, 40, 200));
  ImagePreparer identity(labelling_preparation(8, 16, 0.0, 1.0));
  const FloatTensor source = identity.prepare(halves);
  ASSERT_EQ(at(source, 0, 7, 0), 40.0f) << "JPEG changed the flat left half";
  ASSERT_EQ(at(source, 0, 8, 0), 200.0f) << "JPEG changed the flat right half";

  ImagePreparer doubled(labelling_preparation(8, 32, 0.0, 1.0));
  const FloatTensor wide = doubled.prepare(halves);
  EXPECT_THAT(wide.shape, ElementsAre(1, 8, 32, 3));
  for (int y = 0; y < 8; ++y) {
    EXPECT_EQ(at(wide, y, 14, 1), 40.0f);
    EXPECT_EQ(at(wide, y, 15, 1), 120.0f);
    EXPECT_EQ(at(wide, y, 16, 1), 200.0f);
    EXPECT_EQ(at(wide, y, 31, 1), 200.0f);  // past the last column: clamped, not blended
  }
}

TEST(ImagePreparer, ResizesAGradientLikeLegacyBilinear) {
  const std::string jpeg = encode_jpeg(gradient_image(12, 16));
  ImagePreparer identity(labelling_preparation(12, 16, 0.0, 1.0));
  const FloatTensor source = identity.prepare(jpeg);
  EXPECT_NEAR(at(source, 0, 0, 0), 0.0f, 8.0f);
  EXPECT_NEAR(at(source, 11, 15, 0), 255.0f, 8.0f);

  for (const auto& [h, w] : {std::pair{5, 7}, std::pair{29, 21}}) {
    ImagePreparer resize(labelling_preparation(h, w, 10.0, 2.0));
    const FloatTensor prepared = resize.prepare(jpeg);
    const FloatTensor expected = legacy_bilinear(source, h, w);
    ASSERT_THAT(prepared.shape, ElementsAre(1, h, w, 3));
    for (size_t i = 0; i < expected.values.size(); ++i) {
      ASSERT_NEAR(prepared.values[i], (expected.values[i] - 10.0f) / 2.0f, 1e-3) << h << "x" << w << " value " << i;
    }
  }
}

TEST(ImagePreparer, RefusesBytesThatAreNotJpeg) {
  ImagePreparer preparation(labelling_preparation(8, 8, 0.0, 1.0));
  for (const std::string& bytes : {std::string("not an image"), std::string(), std::string("\xFF\xD8\xFF\xE0", 4)}) {
    const std::string e = mlworker::testing::failure_of([&] { preparation.prepare(bytes); });
    EXPECT_NE(e, "") << "accepted " << ::testing::PrintToString(bytes);
    EXPECT_THAT(e, HasSubstr("Cannot prepare the image"));
  }
  // The session survives a bad image and prepares the next good one.
  EXPECT_EQ(preparation.prepare(encode_jpeg(uniform_image(8, 8, 1, 1, 1))).values.size(), 8u * 8u * 3u);
}

// The JPEG decoding op goes by the body's first bytes, not by its own name: these formats
// are decoded too, so the pixel limit must read each of their headers.
TEST(ImagePreparer, DecodesMoreFormatsThanJpegAndTheHeaderReaderKnowsEach) {
  const Image image = uniform_image(5, 7, 9, 9, 9);
  struct Case {
    std::string what;
    std::string bytes;
    std::uint64_t width;
    std::uint64_t height;
  };
  const Case cases[] = {
      {"baseline JPEG", encode_jpeg(image), 7, 5},
      {"PNG", encode_png(image), 7, 5},
      {"GIF",
       std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00\x2c\x00\x00\x00\x00"
                   "\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
                   35),
       1, 1},
      // Written by the reference JPEG XL encoder.
      {"JPEG XL",
       std::string("\xff\x0a\x20\x40\x10\x50\x5c\x08\x08\x02\x01\x00\x44\x00\x4b\x18\x8b\x15\xc2\x41"
                   "\x01\x5e\x20\x02\x80\x48\x00\x00\x00\x00\x00",
                   31),
       7, 5},
  };
  ImagePreparer preparation(labelling_preparation(4, 4, 0.0, 1.0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(preparation.prepare(c.bytes).shape, ElementsAre(1, 4, 4, 3));
    const std::optional<ImageHeader> header = read_image_header(c.bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

// Apart from the other formats: the Windows build of TensorFlow fails to encode a
// progressive JPEG under Wine ("JPEG encoding failed"), and its test run leaves this out.
TEST(ImagePreparer, DecodesAProgressiveJpegAndTheHeaderReaderKnowsIt) {
  const std::string bytes = encode_progressive_jpeg(uniform_image(5, 7, 9, 9, 9));
  EXPECT_THAT(ImagePreparer(labelling_preparation(4, 4, 0.0, 1.0)).prepare(bytes).shape, ElementsAre(1, 4, 4, 3));
  const std::optional<ImageHeader> header = read_image_header(bytes);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->width, 7u);
  EXPECT_EQ(header->height, 5u);
}

TEST(EncodeJpeg, RefusesPixelsThatDoNotMatchTheSize) {
  Image image = uniform_image(4, 4, 1, 2, 3);
  image.pixels.pop_back();
  EXPECT_THROW(encode_jpeg(image), WorkerError);
}

}  // namespace
}  // namespace mlworker::tf
