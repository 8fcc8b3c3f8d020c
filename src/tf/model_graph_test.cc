// A frozen classifier imported and run as the labelling job runs it: the values it gives
// are those recorded when it was first built, bit for bit, through each way of running it.
#include "tf/model_graph.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/sha256.h"
#include "support/failure_text.h"
#include "support/image_preparations.h"
#include "tf/image_ops.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"

namespace mlworker::tf {
namespace {

using mlworker::testing::failure_of;

std::string digest_of(const std::vector<float>& values) {
  // The hash covers the raw bytes of the floats, so a change in the last bit of one value, or 0.0
  // becoming -0.0, gives another digest.
  return hex_of(sha256({reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)}));
}

// A textured picture, so that every value of the preparation differs.
std::string textured_jpeg() {
  Image image{37, 29, 3, {}};
  // Neighbouring values step by 7919 mod 251 = 138: the picture starts 0, 138, 25, 163, and a
  // value comes back after 251 entries.
  for (int i = 0; i < 37 * 29 * 3; ++i) image.pixels.push_back(static_cast<std::uint8_t>((i * 7919) % 251));
  return encode_jpeg(image);
}

FrozenModel classifier() {
  TestClassifierSpec spec;
  spec.height = 13;
  spec.width = 17;
  spec.outputs = {{{0.25f, -0.5f, 1.0f}, 0.125f}, {{-1.0f, 0.75f, 0.5f}, -0.25f}, {{0.0f, 0.0f, -2.0f}, 1.0f}};
  // The preparation and the tensors below use the same 13 by 17 size, and the name given here is
  // the one the failure message must carry.
  return FrozenModel::load_bytes(make_test_classifier_graph(spec), "model_graph.pb");
}

TEST(FrozenModel, GivesTheRecordedValues) {
  ImagePreparer preparation(testing::labelling_preparation(13, 17, 127.5, 127.5));
  const FloatTensor prepared = preparation.prepare(textured_jpeg());
  EXPECT_EQ(digest_of(prepared.values), "4b4d3d9a5acf9f457b0785f2305c16edcd1a3b0e0a22fcd2b2d48fac44554022");

  FrozenModel model = classifier();
  const std::vector<float> output = model.run(prepared, "import/Mul", 0, "import/final_result");
  EXPECT_EQ(output.size(), 3u);
  EXPECT_EQ(digest_of(output), "3a87bd23dbadd43f70dbb8285f0692b16536c015d8b3674e55d77543894b1825");

  const std::optional<FrozenModel::Cut> cut = model.cut_between("import/Mul", "mean_colour:0", "import/final_result");
  ASSERT_TRUE(cut);
  // The run through the cut returns the final output together with the values at the cut; starting
  // again from those values must reach the same output exactly, not merely nearly.
  const auto [through, cut_values] = model.run_through(prepared, "import/Mul", 0, *cut, "import/final_result");
  EXPECT_EQ(through, output);
  EXPECT_EQ(digest_of(cut_values), "ea798100b4e3a481752cdc901b7027d162015ef26d7f1d2832042b9da7a8ac69");
  EXPECT_EQ(model.run_from(*cut, cut_values, "import/final_result"), output);
}

TEST(FrozenModel, NamesTheModelAndTheLibrarysWordsWhenARunFails) {
  FrozenModel model = classifier();
  const std::string failure = failure_of([&] {
    // The input has the right 13 x 17 x 3 = 663 values, so the unknown output name is what makes
    // this run fail.
    model.run({{1, 13, 17, 3}, std::vector<float>(13 * 17 * 3)}, "import/Mul", 0, "import/nothing");
  });
  EXPECT_EQ(failure.rfind("Cannot run the model model_graph.pb: ", 0), 0u) << failure;
  // Three values for a shape of 663 give a message without the model's name in front.
  EXPECT_EQ(failure_of([&] {
              model.run({{1, 13, 17, 3}, std::vector<float>(3)}, "import/Mul", 0, "import/final_result");
            }),
            "A tensor of [1,13,17,3] cannot hold 3 values");
}

}  // namespace
}  // namespace mlworker::tf
