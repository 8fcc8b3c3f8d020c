// Writes JPEG images of visibly different classes into a folder, as <id>.jpg with ids
// 1..N dealt to the classes in turn, and sets.json mapping each class to its ids (the
// shape of a retrain request's "sets"). A class is a colour family (each image a
// varied shade with noise and faint blotches) or a pattern (stripes or checks in a
// random colour), so a classifier has to learn the colour or the texture to tell them apart.

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <random>

#include "common/files.h"
#include "common/json_text.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tool_flags.h"

namespace mlworker::tools {
namespace {

const char kUsage[] =
    "usage: make_demo_images --out DIR [--count 30] [--size 64] [--classes red,green,blue] [--seed 1]\n"
    "  classes: red, green, blue, yellow, cyan, magenta, white, black (colour families)\n"
    "           stripes, checks (patterns in any colour)\n";

struct Rgb {
  float r, g, b;
};

const std::map<std::string, Rgb>& colour_families() {
  static const std::map<std::string, Rgb> families = {
      {"red", {220, 30, 30}},   {"green", {30, 190, 40}},    {"blue", {30, 50, 220}},    {"yellow", {230, 220, 40}},
      {"cyan", {40, 210, 220}}, {"magenta", {210, 40, 200}}, {"white", {235, 235, 235}}, {"black", {20, 20, 20}},
  };
  return families;
}

class ImagePainter {
 public:
  ImagePainter(int size, std::uint32_t seed) : size_(size), random_(seed) {}

  tf::Image paint(const std::string& class_name) {
    const auto family = colour_families().find(class_name);
    if (family != colour_families().end()) return colour_family(family->second);
    if (class_name == "stripes" || class_name == "checks") return pattern(class_name == "checks");
    throw std::invalid_argument("unknown class " + class_name);
  }

 private:
  float uniform(float low, float high) { return std::uniform_real_distribution<float>(low, high)(random_); }

  // A shade of the family's colour, with pixel noise and a few soft blotches.
  tf::Image colour_family(Rgb base) {
    const Rgb shade{base.r + uniform(-25, 25), base.g + uniform(-25, 25), base.b + uniform(-25, 25)};
    struct Blotch {
      float x, y, radius, strength;
    };
    std::vector<Blotch> blotches;
    for (int i = 0; i < 3; ++i) {
      const auto size = static_cast<float>(size_);
      blotches.push_back({uniform(0, size), uniform(0, size), uniform(size / 8.0f, size / 3.0f), uniform(-30, 30)});
    }
    return fill([&](int x, int y, int channel) {
      float light = 0;
      for (const Blotch& b : blotches) {
        const float dx = static_cast<float>(x) - b.x;
        const float dy = static_cast<float>(y) - b.y;
        const float d2 = (dx * dx + dy * dy) / (b.radius * b.radius);
        light += b.strength * std::max(0.0f, 1.0f - d2);
      }
      const float value = channel == 0 ? shade.r : channel == 1 ? shade.g : shade.b;
      return value + light + uniform(-12, 12);
    });
  }

  // Bands of a random colour and its darker shade, vertical, horizontal or both (checks).
  tf::Image pattern(bool checks) {
    const Rgb light{uniform(120, 255), uniform(120, 255), uniform(120, 255)};
    const float dark = uniform(0.2f, 0.45f);
    const int period = std::max(2, static_cast<int>(static_cast<float>(size_) / uniform(4, 8)));
    const bool vertical = uniform(0, 1) < 0.5f;
    return fill([&](int x, int y, int channel) {
      const bool band = checks ? ((x / period + y / period) % 2 == 1) : (((vertical ? x : y) / period) % 2 == 1);
      const float value = channel == 0 ? light.r : channel == 1 ? light.g : light.b;
      return value * (band ? dark : 1.0f) + uniform(-8, 8);
    });
  }

  template <typename PixelValue>
  tf::Image fill(PixelValue value) {
    tf::Image image{size_, size_, 3, {}};
    image.pixels.reserve(static_cast<size_t>(size_) * size_ * 3);
    for (int y = 0; y < size_; ++y) {
      for (int x = 0; x < size_; ++x) {
        for (int c = 0; c < 3; ++c) {
          image.pixels.push_back(static_cast<std::uint8_t>(std::clamp(value(x, y, c), 0.0f, 255.0f)));
        }
      }
    }
    return image;
  }

  int size_;
  std::mt19937 random_;
};

int run(int argc, char** argv) {
  ToolFlags flags(argc, argv, kUsage);
  const std::string out = flags.required("out");
  const long count = flags.integer("count", 30);
  const int size = static_cast<int>(flags.integer("size", 64));
  const auto classes = flags.list("classes", "red,green,blue");
  const auto seed = static_cast<std::uint32_t>(flags.integer("seed", 1));
  flags.reject_unknown();
  if (classes.empty()) flags.fail("--classes needs at least one class");
  if (size < 8) flags.fail("--size must be at least 8");
  for (const auto& name : classes) {
    if (!colour_families().count(name) && name != "stripes" && name != "checks") flags.fail("unknown class " + name);
  }

  ensure_dir_exists(out);
  ImagePainter painter(size, seed);
  Json sets = Json::object();
  for (const auto& name : classes) sets[name] = Json::array();
  for (long id = 1; id <= count; ++id) {
    const std::string& name = classes[(id - 1) % classes.size()];
    write_file_atomically(path_join(out, std::to_string(id) + ".jpg"), tf::encode_jpeg(painter.paint(name)));
    sets[name].push_back(id);
  }
  write_file_atomically(path_join(out, "sets.json"), to_json_text(sets));
  std::printf("Wrote %ld images of %zu classes to %s\n", count, classes.size(), out.c_str());
  return 0;
}

}  // namespace
}  // namespace mlworker::tools

extern "C" int mlworker_tool_make_demo_images(int argc, char** argv) {
  return mlworker::tools::run_tool("make_demo_images", mlworker::tools::run, argc, argv);
}
