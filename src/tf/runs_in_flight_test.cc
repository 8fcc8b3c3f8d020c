// Several batch-1 runs of a base network on the one session at once give each image the
// values of a run made alone, bit for bit, in the three families' full-size layer shapes:
// the retrain's bottlenecks (decoding graph, then the network) and the labelling job's
// runs (its preparation, then the frozen graph), each computed in flight as the jobs do.
//
// One pair stands apart: the retrain's bottleneck of the quantised Mobilenet is not
// reproducible even one image at a time while oneDNN's optimisations are on (the
// library's default): in about one run in seven, one value of one of these images lies
// one quantisation step away from the last run's. There is nothing for runs in flight
// to be held to, so that pair is left out.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/in_flight.h"
#include "support/retrain_test_support.h"
#include "tf/image_ops.h"
#include "tf/model_graph.h"
#include "tf/retrain_session.h"

namespace mlworker::tf {
namespace {

using namespace mlworker::tf::testing;
using mlworker::testing::TempDir;

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

// Noise, so that every value of every layer differs from image to image.
std::vector<std::string> noise_jpegs(int count, int size) {
  std::mt19937 random(7);
  std::vector<std::string> jpegs;
  for (int i = 0; i < count; ++i) {
    Image image{size + i % 5, size, 3, {}};
    image.pixels.resize(static_cast<std::size_t>(image.height * image.width * 3));
    for (auto& pixel : image.pixels) pixel = static_cast<std::uint8_t>(random() % 256);
    jpegs.push_back(encode_jpeg(image));
  }
  return jpegs;
}

template <typename Run>
std::vector<std::vector<float>> in_flight(std::size_t depth, std::size_t count, Run run) {
  InFlight<std::vector<float>> runs(count, depth, [&](std::size_t index, std::size_t) { return run(index); });
  std::vector<std::vector<float>> values;
  for (std::size_t i = 0; i < count; ++i) values.push_back(runs.take(i));
  return values;
}

TEST(RunsInFlight, GiveEveryImageTheValuesOfARunMadeAlone) {
  const struct {
    BaseNetworkFamily family;
    const char* input;
    const char* bottleneck;
    int bottleneck_size;
    int input_size;
    const char* name;
  } families[] = {
      {BaseNetworkFamily::inception_v3, "Mul:0", "pool_3/_reshape:0", 2048, 299, "Inception v3"},
      {BaseNetworkFamily::mobilenet_v1, "input:0", "MobilenetV1/Predictions/Reshape:0", 1001, 224, "Mobilenet v1"},
      {BaseNetworkFamily::mobilenet_v1_quantized, "Placeholder:0", "MobilenetV1/Predictions/Reshape:0", 1001, 224,
       "quantised Mobilenet v1"},
  };
  const std::vector<std::string> jpegs = noise_jpegs(12, 90);
  for (const auto& f : families) {
    TempDir dir;
    BaseNetworkSpec spec;
    spec.family = f.family;
    spec.input_size = f.input_size;
    spec.full_size = true;
    const BaseNetworkFile base{dir / "base.pb", f.input, f.bottleneck, f.input_size, f.bottleneck_size};
    write_file_atomically(base.path, make_stand_in_base_network(spec));

    const auto session = open_session(base, retrain_preparation(f.input_size, f.input_size, 3, 128, 128),
                                      layer_of(2, f.bottleneck_size));
    const auto bottleneck = [&](std::size_t i) { return session->bottleneck_of_jpeg(jpegs[i]); };

    FrozenModel model = FrozenModel::load(base.path);
    model.open_session();
    ImagePreparer preparation(labelling_preparation(f.input_size, f.input_size, 127.5, 127.5));
    const std::string input_op = "import/" + std::string(f.input).substr(0, std::string(f.input).find(':'));
    const std::string output_op = "import/" + std::string(f.bottleneck).substr(0, std::string(f.bottleneck).find(':'));
    const auto label = [&](std::size_t i) { return model.run(preparation.prepare(jpegs[i]), input_op, 0, output_op); };

    for (const auto& [what, run] : {std::pair<const char*, std::function<std::vector<float>(std::size_t)>>(
                                        "the retrain's bottleneck", bottleneck),
                                    {"the labelling job's run", label}}) {
      if (f.family == BaseNetworkFamily::mobilenet_v1_quantized && std::string(what) == "the retrain's bottleneck") {
        continue;
      }
      const std::vector<std::vector<float>> alone = in_flight(1, jpegs.size(), run);
      const std::vector<std::vector<float>> many = in_flight(8, jpegs.size(), run);
      ASSERT_EQ(alone.front().size(), static_cast<std::size_t>(f.bottleneck_size)) << what;
      EXPECT_NE(bits_of(alone[0]), bits_of(alone[1])) << what << ": the images do not tell apart";
      for (std::size_t i = 0; i < jpegs.size(); ++i) {
        EXPECT_EQ(bits_of(many[i]), bits_of(alone[i])) << what << " of " << f.name << ", image " << i;
      }
    }
  }
}

}  // namespace
}  // namespace mlworker::tf
