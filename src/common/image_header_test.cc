#include "common/image_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "common/failure.h"
#include "support/failure_text.h"

namespace mlworker {
namespace {

using ::testing::HasSubstr;

std::string be16(unsigned value) { return {static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)}; }
std::string be32(std::uint32_t value) { return be16(value >> 16) + be16(value & 0xFFFF); }
std::string le16(unsigned value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }
std::string le24(std::uint32_t value) { return le16(value & 0xFFFF) + static_cast<char>(value >> 16); }
std::string le32(std::uint32_t value) { return le16(value & 0xFFFF) + le16(value >> 16); }

// A JPEG segment: marker, then its length (counting itself) and payload.
std::string segment(unsigned char marker, const std::string& payload) {
  return std::string("\xff") + static_cast<char>(marker) + be16(static_cast<unsigned>(payload.size() + 2)) + payload;
}
// A frame header of the given kind (0xC0 baseline, 0xC2 progressive) for 3 components.
std::string frame_header(unsigned char marker, unsigned width, unsigned height) {
  return segment(marker,
                 "\x08" + be16(height) + be16(width) + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10));
}
const std::string kSoi = "\xff\xd8";
const std::string kScanAndEnd =
    segment(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6)) + std::string("\x12\x34\xff\x00\x56\xff\xd9", 7);

std::string png(std::uint32_t width, std::uint32_t height) {
  return "\x89PNG\r\n\x1a\n" + be32(13) + "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\0\0\0", 5) +
         be32(0);
}

// A GIF with a logical screen and one image descriptor (with a tiny LZW body) per frame size.
std::string gif(unsigned width, unsigned height, const std::vector<std::pair<unsigned, unsigned>>& frames) {
  std::string bytes = "GIF89a" + le16(width) + le16(height) + std::string("\x80\x00\x00", 3) + std::string(6, '\xff');
  bytes += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);  // a graphic control extension
  for (const auto& [w, h] : frames)
    bytes += "\x2c" + le16(0) + le16(0) + le16(w) + le16(h) + std::string("\x00\x02\x02\x44\x01\x00", 6);
  return bytes + ";";
}

std::string bmp(std::int32_t width, std::int32_t height) {
  return "BM" + le32(70) + le32(0) + le32(54) + le32(40) + le32(static_cast<std::uint32_t>(width)) +
         le32(static_cast<std::uint32_t>(height)) + le16(1) + le16(24) + std::string(24, '\0');
}

std::string riff(const std::string& chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}
std::string chunk(const std::string& fourcc, const std::string& payload) {
  return fourcc + le32(static_cast<std::uint32_t>(payload.size())) + payload + (payload.size() % 2 ? "\0" : "");
}
std::string webp_lossy(unsigned width, unsigned height) {
  return riff(
      chunk("VP8 ", std::string("\x30\x01\x00\x9d\x01\x2a", 6) + le16(width) + le16(height) + std::string(8, '\0')));
}
std::string webp_lossless(unsigned width, unsigned height) {
  return riff(chunk("VP8L", "\x2f" + le32((width - 1) | (height - 1) << 14) + std::string(4, '\0')));
}
std::string webp_extended(unsigned width, unsigned height, int animation_frames) {
  const char flags = animation_frames > 0 ? '\x02' : '\x00';
  std::string chunks = chunk("VP8X", flags + std::string(3, '\0') + le24(width - 1) + le24(height - 1));
  if (animation_frames > 0) chunks += chunk("ANIM", std::string(6, '\0'));
  for (int i = 0; i < animation_frames; ++i)
    chunks += chunk("ANMF", std::string(16, '\0') + webp_lossy(1, 1).substr(12));
  return riff(chunks);
}

// Real files written by the reference JPEG XL encoder: a 7 x 5 still and a two-frame 1 x 1
// animation.
const std::string kJxl7x5(
    "\xff\x0a\x20\x40\x10\x50\x5c\x08\x08\x02\x01\x00\x44\x00\x4b\x18\x8b\x15\xc2\x41\x01\x5e\x20\x02\x80\x48\x00\x00"
    "\x00\x00\x00",
    31);
const std::string kJxlAnimation(
    "\xff\x0a\x00\x10\x41\x00\x16\x14\x97\x04\x08\x08\xa0\x02\x00\x00\x30\x00\x4b\x18\x8b\x15\xc2\x49\x41\x1e\x80\xfe"
    "\xf4\x07\x08\x08\xa0\x42\x00\x00\x30\x00\x4b\x18\x8b\x15\xc2\x49\x41\x1e\x80\xfe\xf4\x07",
    50);
const std::string kJxlSignatureBox = std::string("\0\0\0\x0cJXL \x0d\x0a\x87\x0a", 12);
std::string box(const std::string& type, const std::string& payload) {
  return be32(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

struct Case {
  std::string what;
  std::string bytes;
  std::optional<ImageHeader> expected;
};

ImageHeader size(ImageFormat format, std::uint64_t width, std::uint64_t height, std::uint64_t frames = 1) {
  return ImageHeader{format, width, height, frames};
}

std::vector<Case> cases() {
  using F = ImageFormat;
  const std::string app0 = segment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
  const std::string tables = segment(0xDB, std::string(65, '\x01')) + segment(0xC4, std::string(20, '\x02')) +
                             segment(0xCC, "\x01\x02") + segment(0xFE, "made with \xff\xc0 inside a comment");
  const std::string sof0 = frame_header(0xC0, 12000, 12000);
  return {
      {"JPEG baseline", kSoi + app0 + tables + sof0 + kScanAndEnd, size(F::jpeg, 12000, 12000)},
      {"JPEG progressive", kSoi + app0 + frame_header(0xC2, 12000, 9000) + kScanAndEnd, size(F::jpeg, 12000, 9000)},
      {"JPEG arithmetic, frame header right after the start", kSoi + frame_header(0xC9, 640, 480) + kScanAndEnd,
       size(F::jpeg, 640, 480)},
      {"JPEG with fill bytes, a stray stuffed zero and garbage before markers",
       kSoi + "\xff\xff" + app0 + std::string("\x00\x13\xff\x00", 4) + tables + "junk\xff\xff\xff" + sof0,
       size(F::jpeg, 12000, 12000)},
      {"JPEG with a restart marker before the frame header", kSoi + "\xff\xd0" + sof0, size(F::jpeg, 12000, 12000)},
      {"JPEG whose frame header is cut short", kSoi + app0 + sof0.substr(0, 6), std::nullopt},
      {"JPEG whose segment runs past the end", kSoi + "\xff\xe1\x40\x00" + "Exif", std::nullopt},
      {"JPEG with a segment length below 2", kSoi + std::string("\xff\xe1\x00\x01", 4) + sof0, std::nullopt},
      {"JPEG with scan data before any frame header", kSoi + app0 + kScanAndEnd + sof0, std::nullopt},
      {"JPEG that ends before any frame header", kSoi + app0 + "\xff\xd9" + sof0, std::nullopt},
      {"JPEG start alone", kSoi + "\xff", std::nullopt},
      {"PNG", png(20000, 20000), size(F::png, 20000, 20000)},
      {"PNG at the largest width its format holds", png(0x7FFFFFFF, 1), size(F::png, 0x7FFFFFFF, 1)},
      {"PNG whose first chunk is not IHDR", png(5, 5).replace(12, 4, "IDAT"), std::nullopt},
      {"PNG cut inside IHDR", png(20000, 20000).substr(0, 22), std::nullopt},
      {"GIF still", gif(640, 480, {{640, 480}}), size(F::gif, 640, 480)},
      {"GIF of many frames counts each at the screen size",
       gif(1000, 1000, std::vector<std::pair<unsigned, unsigned>>(150, {1, 1})), size(F::gif, 1000, 1000, 150)},
      {"GIF frame larger than its screen", gif(10, 10, {{5000, 3000}, {20, 6000}}), size(F::gif, 5000, 6000, 2)},
      {"GIF cut inside a frame counts the frames begun",
       gif(800, 600, {{1, 1}, {1, 1}, {1, 1}}).substr(0, 13 + 6 + 8 + 2 * 15 + 12), size(F::gif, 800, 600, 3)},
      {"GIF with its screen only", gif(30000, 30000, {}).substr(0, 13), size(F::gif, 30000, 30000)},
      {"GIF cut inside its screen", gif(30000, 30000, {}).substr(0, 12), std::nullopt},
      {"BMP bottom-up", bmp(30000, 20000), size(F::bmp, 30000, 20000)},
      {"BMP top-down", bmp(30000, -20000), size(F::bmp, 30000, 20000)},
      {"BMP at the most negative height", bmp(2, INT32_MIN), size(F::bmp, 2, std::uint64_t{1} << 31)},
      {"BMP cut short", bmp(30000, 20000).substr(0, 25), std::nullopt},
      {"WebP lossy", webp_lossy(16383, 12000), size(F::webp, 16383, 12000)},
      {"WebP lossy keeps only 14 bits of each size", webp_lossy(0xC000 | 100, 0x4000 | 50), size(F::webp, 100, 50)},
      {"WebP lossy without its start code", webp_lossy(100, 50).replace(23, 1, "\x9e"), std::nullopt},
      {"WebP lossless", webp_lossless(16384, 16384), size(F::webp, 16384, 16384)},
      {"WebP lossless without its signature", webp_lossless(20, 20).replace(20, 1, "\x2e"), std::nullopt},
      {"WebP extended", webp_extended(20000, 20000, 0), size(F::webp, 20000, 20000)},
      {"WebP extended at the largest canvas", webp_extended(1 << 24, 1 << 24, 0), size(F::webp, 1 << 24, 1 << 24)},
      {"WebP animation counts every frame", webp_extended(5000, 4000, 7), size(F::webp, 5000, 4000, 7)},
      {"WebP cut inside its first chunk", webp_extended(20000, 20000, 0).substr(0, 29), std::nullopt},
      {"JPEG XL codestream", kJxl7x5, size(F::jpeg_xl, 7, 5)},
      {"JPEG XL in a container",
       kJxlSignatureBox + box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)) + box("jxlc", kJxl7x5),
       size(F::jpeg_xl, 7, 5)},
      {"JPEG XL split across parts inside its size header",
       kJxlSignatureBox + box("jxlp", be32(0) + kJxl7x5.substr(0, 3)) +
           box("jxlp", be32(0x80000001) + kJxl7x5.substr(3)),
       size(F::jpeg_xl, 7, 5)},
      {"JPEG XL animation has frames unknown", kJxlAnimation, size(F::jpeg_xl, 1, 1, 0)},
      {"JPEG XL cut inside its size header", kJxl7x5.substr(0, 3), std::nullopt},
      {"JPEG XL container without a codestream", kJxlSignatureBox + box("ftyp", std::string("jxl \0\0\0\0jxl ", 12)),
       std::nullopt},
      {"no image at all", "hello, world", std::nullopt},
      {"empty", "", std::nullopt},
      {"JPEG start without a marker after it", std::string("\xff\xd8\x00\xff\xc0", 5), std::nullopt},
  };
}

std::string describe(const std::optional<ImageHeader>& header) {
  if (!header) return "not recognised";
  return std::to_string(static_cast<int>(header->format)) + ": " + std::to_string(header->width) + " x " +
         std::to_string(header->height) + " in " + std::to_string(header->frames) + " frames";
}

TEST(ImageHeader, ReadsTheSizeOfEveryFormatTheDecoderTakes) {
  for (const Case& c : cases()) EXPECT_EQ(describe(read_image_header(c.bytes)), describe(c.expected)) << c.what;
}

// Every prefix, in a buffer of exactly its length (so that the address sanitizer sees a
// read past it), is either not recognised or claims no more than the whole body.
TEST(ImageHeader, ACutBodyIsReadWithinItsBytesAndNeverClaimsMore) {
  for (const Case& c : cases()) {
    const std::uint64_t whole = c.expected ? c.expected->pixels() : 0;
    for (std::size_t length = 0; length < c.bytes.size(); ++length) {
      const auto copy = std::make_unique<char[]>(length + 1);
      std::copy(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(length), copy.get());
      const std::optional<ImageHeader> header = read_image_header(std::string_view(copy.get(), length));
      if (header) {
        EXPECT_LE(header->pixels(), whole) << c.what << ", first " << length << " bytes";
      }
    }
  }
}

TEST(ImageHeader, PixelsCountEveryFrameAndSaturate) {
  EXPECT_EQ(size(ImageFormat::gif, 1000, 1000, 150).pixels(), 150000000u);
  EXPECT_EQ(size(ImageFormat::webp, 1 << 24, 1 << 24, 1 << 20).pixels(), UINT64_MAX);
  EXPECT_EQ(size(ImageFormat::jpeg_xl, 1, 1, 0).pixels(), UINT64_MAX);
}

std::string refusal(const std::string& bytes, const std::string& name, std::uint64_t max_pixels = kMaxImagePixels) {
  return testing::failure_of([&] { check_image_size(bytes, name, max_pixels); });
}

TEST(ImageSizeCheck, RefusesAnImageOverTheLimitNamingItAndItsSize) {
  const std::string jpeg = kSoi + frame_header(0xC0, 12000, 12000) + kScanAndEnd;
  EXPECT_EQ(refusal(jpeg, "42"), "Image 42 is 12000 x 12000 pixels, more than the 100000000 the worker decodes");
  EXPECT_EQ(refusal(png(20000, 20000), "/images/7.jpg"),
            "Image /images/7.jpg is 20000 x 20000 pixels, more than the 100000000 the worker decodes");
  EXPECT_EQ(refusal(gif(1000, 1000, std::vector<std::pair<unsigned, unsigned>>(101, {1, 1})), "8"),
            "Image 8 is 101 frames of 1000 x 1000 pixels, more than the 100000000 the worker decodes");
  EXPECT_THAT(refusal(kJxlAnimation, "9"), HasSubstr("Image 9 is an animation of 1 x 1 pixels"));
}

TEST(ImageSizeCheck, PassesAnImageAtTheLimitAndABodyItCannotRead) {
  EXPECT_EQ(refusal(kSoi + frame_header(0xC0, 10000, 10000) + kScanAndEnd, "1"), "");
  EXPECT_EQ(refusal(png(10000, 10001), "1"),
            "Image 1 is 10000 x 10001 pixels, more than the 100000000 the worker decodes");
  EXPECT_EQ(refusal(gif(1000, 1000, std::vector<std::pair<unsigned, unsigned>>(100, {1, 1})), "1"), "");
  EXPECT_EQ(refusal(png(20, 20), "1", 400), "");
  EXPECT_NE(refusal(png(20, 21), "1", 400), "");
  EXPECT_EQ(refusal("not an image", "1", 0), "");
  EXPECT_EQ(refusal(kSoi + frame_header(0xC0, 12000, 12000).substr(0, 5), "1"), "");
}

}  // namespace
}  // namespace mlworker
