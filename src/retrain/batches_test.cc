/*
 * Checks that the sampler turns lists of labelled images into batches whose bottleneck values,
 * ground truths and image paths agree row by row. The fixtures fill a fake image set per label and
 * category, and the expected values follow from each image's number: a cached bottleneck is that
 * number and its negative, a distorted one begins with ten times the number. Whole batches are
 * checked first, then the same batches cut into chunks, then distorted ones. Tests that draw at
 * random either share one generator, reseeded where two runs must match, or accept a range wide
 * enough for chance.
 */
#include "retrain/batches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/failure.h"
#include "common/files.h"
#include "retrain/bottleneck_cache.h"
#include "support/failure_text.h"
#include "support/retrain_fakes.h"
#include "support/temp_dir.h"

namespace mlworker::retrain {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(GroundTruth, OneAtEveryLabelThatListsTheImageWhicheverPathItCameBy) {
  // 8.jpg lists label 1 twice, and its row must still hold a single 1.0 there, not a sum. The
  // lookup goes by the last part of the path, so a bare name and a full path give the same row.
  const GroundTruths table = {{"7.jpg", {0, 2}}, {"8.jpg", {1, 1}}, {"\xe6\x97\xa5\xe6\x9c\xac.jpg", {1}}};
  EXPECT_THAT(ground_truth_row(table, 3, "/w/images/7.jpg"), ElementsAre(1.0f, 0.0f, 1.0f));
  EXPECT_THAT(ground_truth_row(table, 3, "7.jpg"), ElementsAre(1.0f, 0.0f, 1.0f));
  EXPECT_THAT(ground_truth_row(table, 3, "/w/images/8.jpg"), ElementsAre(0.0f, 1.0f, 0.0f));
  // An image that no label lists is a failure, not a row of zeros.
  EXPECT_THROW(ground_truth_row(table, 3, "/w/images/9.jpg"), WorkerError);
  // Paths are UTF-8 on every platform.
  EXPECT_THAT(ground_truth_row(table, 3, "/w/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.jpg"),
              ElementsAre(0.0f, 1.0f, 0.0f));
}

class Sampling : public ::testing::Test {
 protected:
  void add_image(std::size_t label, Category category, int id) { images_.add(label, category, id); }
  BatchSampler& sampler() { return images_.sampler(); }
  std::string image(int id) const { return images_.image(id); }

  // Declared before images_, which is built from its path, so the directory exists first and is
  // removed last.
  testing::TempDir dir_{"batches"};
  testing::CachedImages images_{dir_.path().string()};
};

// Both labels have training images here, so the emptiness comes from the size of 0 and not from
// missing images.
TEST_F(Sampling, NoDrawsGiveAnEmptyBatch) {
  add_image(0, Category::training, 1);
  add_image(1, Category::training, 2);
  const DrawnBatch batch = sampler().draw_cached_batch(BatchSize{false, 0}, Category::training);
  EXPECT_EQ(batch.examples.rows, 0u);
  EXPECT_TRUE(batch.examples.bottlenecks.empty());
  EXPECT_TRUE(batch.examples.ground_truths.empty());
  EXPECT_TRUE(batch.image_paths.empty());
}

TEST_F(Sampling, EveryEntryTakesLabelsAndPositionsInOrderAndAnImageOfTwoLabelsTwice) {
  add_image(0, Category::validation, 3);
  add_image(0, Category::validation, 1);
  add_image(0, Category::training, 9);
  add_image(1, Category::validation, 2);
  add_image(1, Category::validation, 3);  // 3.jpg under both labels
  // With the first field set the count is not what sets the size: 0 is given and four rows come
  // back.
  const DrawnBatch batch = sampler().draw_cached_batch(BatchSize{true, 0}, Category::validation);
  EXPECT_EQ(batch.examples.rows, 4u);
  EXPECT_THAT(batch.image_paths, ElementsAre(image(3), image(1), image(2), image(3)));
  // Two values per row in the order of the paths: 3.jpg gives 3 and -3, then 1.jpg, 2.jpg, and
  // 3.jpg again.
  EXPECT_THAT(batch.examples.bottlenecks, ElementsAre(3.0f, -3.0f, 1.0f, -1.0f, 2.0f, -2.0f, 3.0f, -3.0f));
  // Both rows of 3.jpg read 1, 1, since a row marks every label that lists the image and not just
  // the one it was reached through.
  EXPECT_THAT(batch.examples.ground_truths, ElementsAre(1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f));
}

TEST_F(Sampling, DrawsPickALabelFirstThenAnyOfItsImages) {
  // 200 images against 2: labels are drawn equally often whatever their size.
  for (int id = 1; id <= 200; ++id) add_image(0, Category::training, id);
  add_image(1, Category::training, 1001);
  add_image(1, Category::training, 1002);
  // Label 1 should get about 1000 of the 2000 draws, with a standard deviation near 22, so the
  // bounds of 900 and 1100 leave more than four deviations on each side. Drawing evenly over the
  // 202 images instead would give it about 20.
  const DrawnBatch batch = sampler().draw_cached_batch(BatchSize{false, 2000}, Category::training);
  ASSERT_EQ(batch.examples.rows, 2000u);
  ASSERT_EQ(batch.image_paths.size(), 2000u);

  std::map<float, int> label_counts;
  std::set<std::string> distinct;
  for (std::size_t row = 0; row < batch.examples.rows; ++row) {
    // The first of the row's two values is the image's number, small enough to be exact in a
    // float, so the path and the ground truth can be checked against it.
    const float id = batch.examples.bottlenecks[2 * row];
    EXPECT_EQ(batch.image_paths[row], image(static_cast<int>(id)));
    const bool small_label = id > 1000;
    EXPECT_EQ(batch.examples.ground_truths[2 * row], small_label ? 0.0f : 1.0f);
    EXPECT_EQ(batch.examples.ground_truths[2 * row + 1], small_label ? 1.0f : 0.0f);
    ++label_counts[small_label ? 1.0f : 0.0f];
    distinct.insert(batch.image_paths[row]);
  }
  // Key 1.0 counts the rows of the label with two images, key 0.0 those of the label with 200.
  EXPECT_GT(label_counts[1.0f], 900);
  EXPECT_LT(label_counts[1.0f], 1100);
  // Image indexes spread over the whole list: nearly every one of the 200 is drawn.
  EXPECT_GT(distinct.size(), 190u);
}

// Label 1 has an image, but for testing. A hundred even draws between two labels miss it with a
// chance of 2 to the power of -100, so the failure is certain in practice.
TEST_F(Sampling, ADrawnLabelWithoutImagesInTheCategoryEndsTheBatch) {
  add_image(0, Category::training, 1);
  add_image(1, Category::testing, 2);
  EXPECT_THROW(sampler().draw_cached_batch(BatchSize{false, 100}, Category::training), WorkerError);
  EXPECT_THAT(images_.console.log(), ::testing::HasSubstr("Label label1 has no images in the category training."));
}

TEST_F(Sampling, ABottleneckOfTheWrongSizeIsAnOrdinaryFailure) {
  add_image(0, Category::training, 1);
  add_image(1, Category::training, 2);
  // The fake images give two values each while this sampler is told to expect 2048, so the first
  // row already fails.
  BatchSampler expecting_more(images_.cache(), images_.ground_truths, 2048, images_.random);
  EXPECT_THROW(expecting_more.draw_cached_batch(BatchSize{false, 1}, Category::training), WorkerError);
}

// The rows of a batch drawn in chunks, and how many chunks held them.
struct Chunked {
  DrawnBatch rows;
  std::vector<std::size_t> chunk_rows;
};

// Walks the chunks from the current one to the last and joins their rows. The current chunk is
// read before last() is asked, so a batch without rows still counts as one chunk, and next() is
// not called past the end, where it throws.
Chunked draw_all(ChunkedBatch& chunks) {
  Chunked all;
  for (;;) {
    const DrawnBatch& chunk = chunks.drawn();
    all.chunk_rows.push_back(chunk.examples.rows);
    all.rows.examples.rows += chunk.examples.rows;
    const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    append(all.rows.examples.bottlenecks, chunk.examples.bottlenecks);
    append(all.rows.examples.ground_truths, chunk.examples.ground_truths);
    append(all.rows.image_paths, chunk.image_paths);
    if (chunks.last()) return all;
    chunks.next();
  }
}

// The floats are compared exactly: both batches take them from the same cached bottlenecks, so no
// rounding can tell them apart.
void expect_same_rows(const DrawnBatch& a, const DrawnBatch& b) {
  EXPECT_EQ(a.examples.rows, b.examples.rows);
  EXPECT_EQ(a.image_paths, b.image_paths);
  EXPECT_EQ(a.examples.bottlenecks, b.examples.bottlenecks);
  EXPECT_EQ(a.examples.ground_truths, b.examples.ground_truths);
}

TEST_F(Sampling, ChunksHoldTheWholeBatchsRowsFromTheSameDrawsAndRewindToThem) {
  // Every entry of validation: labels 1 and 3 have none, one between others and one at
  // the end; 5.jpg is listed under labels 0 and 2. Draws come from training, where every
  // label has images.
  for (int id : {1, 2, 3, 5}) add_image(0, Category::validation, id);
  // Validation now has 4 rows under label 0 and 3 under label 2, 7 in all, with 5.jpg counted
  // twice.
  for (int id : {5, 6, 7}) add_image(2, Category::validation, id);
  for (int id : {10, 11}) add_image(0, Category::training, id);
  for (std::size_t label : {1, 2, 3}) add_image(label, Category::training, 20 + static_cast<int>(label));
  // A chunk's limit is counted in values, and a row costs its 2 bottleneck values plus one ground
  // truth for each of the 4 labels. A limit of 18 holds 3 rows, 23 still holds 3, and a limit of 1
  // is raised to one row, so the 7 rows split as 3, 3, 1 or into seven single ones.
  const std::size_t values_per_row = 2 + 4;  // B + C

  struct Case {
    BatchSize size;
    Category category;
    std::size_t chunk_values;
    std::vector<std::size_t> chunk_rows;
  };
  const Case cases[] = {
      {{true, 0}, Category::validation, 3 * values_per_row, {3, 3, 1}},
      {{true, 0}, Category::validation, 3 * values_per_row + 5, {3, 3, 1}},  // rows are whole
      {{true, 0}, Category::validation, 1, {1, 1, 1, 1, 1, 1, 1}},           // at least one row, however large
      {{true, 0}, Category::validation, 7 * values_per_row, {7}},
      {{false, 11}, Category::training, 4 * values_per_row, {4, 4, 3}},
      {{false, 11}, Category::training, 100 * values_per_row, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunk_values) + (c.size.every ? " every entry" : " drawn"));
    images_.random.seed(3);
    BatchSampler sampler(images_.cache(), images_.ground_truths, 2, images_.random, {}, c.chunk_values);
    const DrawnBatch whole = sampler.draw_cached_batch(c.size, c.category);
    // A copy of the generator's state once the whole batch is drawn. Comparing states shows
    // whether the chunks used exactly as many random numbers, which equal rows alone would not
    // prove.
    const std::mt19937_64 after_whole = images_.random;

    // Seeded again so that the chunks start from the state the whole batch started from.
    images_.random.seed(3);
    ChunkedBatch chunks = sampler.draw_cached_batch_in_chunks(c.size, c.category);
    const Chunked first_pass = draw_all(chunks);
    EXPECT_EQ(first_pass.chunk_rows, c.chunk_rows);
    expect_same_rows(first_pass.rows, whole);
    EXPECT_TRUE(images_.random == after_whole) << "the chunks drew more or less than the whole batch";

    // Rewinding must bring back the same rows, not fresh draws, and the second pass must end with
    // the generator where the first left it, so that later batches do not depend on how often this
    // one was read.
    chunks.rewind();
    const Chunked second_pass = draw_all(chunks);
    EXPECT_EQ(second_pass.chunk_rows, c.chunk_rows);
    expect_same_rows(second_pass.rows, whole);
    EXPECT_TRUE(images_.random == after_whole);
  }
}

TEST_F(Sampling, ABatchWithoutRowsIsOneEmptyChunk) {
  add_image(0, Category::training, 1);
  add_image(1, Category::training, 2);
  // Validation has no images at all, yet sizes of 0 and -3 do not fail as a draw from an empty
  // label would, because no label is drawn. The third size takes every entry and finds none.
  for (const BatchSize size : {BatchSize{false, 0}, BatchSize{false, -3}, BatchSize{true, 0}}) {
    ChunkedBatch chunks = sampler().draw_cached_batch_in_chunks(size, Category::validation);
    EXPECT_EQ(chunks.chunk().rows, 0u);
    EXPECT_TRUE(chunks.drawn().image_paths.empty());
    EXPECT_TRUE(chunks.last());
    EXPECT_THROW(chunks.next(), WorkerError);
  }
}

// Distorted batches read each drawn image afresh and pass its bytes on; nothing goes
// through the cache.
class DistortedSampling : public Sampling {
 protected:
  // The text of the failure that a distorted training batch of this many draws ends with.
  std::string failure(std::int64_t how_many) {
    return testing::failure_of([&] { sampler().draw_distorted_batch(BatchSize{false, how_many}, Category::training); });
  }
  // The image bytes handed to the distorted computation, one entry per call in row order. Each
  // fake file holds its image's number as text, which is how a test tells the images apart.
  std::vector<std::string>& seen_ = images_.distorted;
};

TEST_F(DistortedSampling, EveryDrawReadsItsImageAndComputesItsBottleneckAfresh) {
  add_image(0, Category::training, 1);
  add_image(1, Category::training, 2);
  add_image(1, Category::training, 3);
  add_image(2, Category::training, 3);  // 3.jpg under labels 1 and 2
  const DrawnBatch batch = sampler().draw_distorted_batch(BatchSize{false, 300}, Category::training);
  ASSERT_EQ(batch.examples.rows, 300u);
  ASSERT_EQ(seen_.size(), 300u);
  std::map<std::string, int> counts;
  for (std::size_t row = 0; row < batch.examples.rows; ++row) {
    const float id = std::stof(seen_[row]);
    EXPECT_EQ(batch.image_paths[row], image(static_cast<int>(id)));
    // Ten times the number shows that the value came from the distorted computation; the cached
    // bottleneck would begin with the number itself.
    EXPECT_EQ(batch.examples.bottlenecks[2 * row], 10 * id);
    const std::vector<float> truth(batch.examples.ground_truths.begin() + 3 * static_cast<long>(row),
                                   batch.examples.ground_truths.begin() + 3 * static_cast<long>(row) + 3);
    // 3.jpg has both ones whether label 1 or label 2 drew it.
    const std::map<float, std::vector<float>> expected = {{1.0f, {1, 0, 0}}, {2.0f, {0, 1, 0}}, {3.0f, {0, 1, 1}}};
    EXPECT_EQ(truth, expected.at(id));
    ++counts[seen_[row]];
  }
  // Label 0 is drawn a third of the time; 3.jpg by label 2 always and by label 1 half the time.
  EXPECT_NEAR(counts["1"], 100, 35);
  // Of 300 draws, 3.jpg expects 300 * (1/3 + 1/6) = 150 with a deviation near 9, so 40 either way
  // leaves more than four deviations.
  EXPECT_NEAR(counts["3"], 150, 40);
  EXPECT_FALSE(path_exists(images_.cache().layout().bottleneck_dir)) << "distorted batches bypass the cache";
}

TEST_F(DistortedSampling, NoDrawsOrANegativeSizeGiveAnEmptyBatch) {
  add_image(0, Category::training, 1);
  add_image(1, Category::training, 2);
  // Asking for every entry does not make a distorted batch walk the lists: with a count of 0 it
  // stays empty although training has images.
  for (const BatchSize size : {BatchSize{false, 0}, BatchSize{true, 0}}) {
    const DrawnBatch batch = sampler().draw_distorted_batch(size, Category::training);
    EXPECT_EQ(batch.examples.rows, 0u);
    EXPECT_TRUE(batch.examples.bottlenecks.empty());
    EXPECT_TRUE(batch.image_paths.empty());
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(DistortedSampling, FailuresEndTheBatch) {
  add_image(0, Category::training, 1);
  add_image(1, Category::training, 2);
  add_image(1, Category::testing, 3);

  // The library's text passes as it comes, not wrapped as the cache wraps it.
  images_.distortion_failure = "Invalid JPEG data or crop window, data size 1";
  EXPECT_EQ(failure(1), *images_.distortion_failure);
  images_.distortion_failure.reset();

  // A file gone from the image directory: the fatal line, then the read fails.
  std::filesystem::remove(image(1));
  // Both files go, since the single draw may pick either label.
  std::filesystem::remove(image(2));
  EXPECT_NE(failure(1), "");
  EXPECT_THAT(images_.console.log(), ::testing::HasSubstr("File does not exist " + images_.image_dir()));

  // An image claiming more pixels than the worker decodes never reaches the network.
  const std::string huge_png = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x75\x30\0\0\x75\x30", 24);
  // The 24 bytes are the PNG signature and the start of its header, where 0x7530 is 30000 for
  // width and height; the length is spelled out because the text contains zero bytes. Writing them
  // also puts back the files removed above.
  write_working_file(image(1), huge_png);
  write_working_file(image(2), huge_png);
  // Earlier steps may have recorded images, so the list is emptied to make the check below speak
  // for this draw alone.
  seen_.clear();
  EXPECT_THAT(failure(1), ::testing::HasSubstr("30000 x 30000 pixels"));
  EXPECT_TRUE(seen_.empty());

  // A drawn label with no training images ends the job at its first draw.
  add_image(2, Category::testing, 4);
  EXPECT_NE(failure(100), "");
  EXPECT_THAT(images_.console.log(), ::testing::HasSubstr("Label label2 has no images in the category training."));
}

TEST_F(Sampling, ASamplerWithoutDistortionsDrawsNoDistortedBatch) {
  add_image(0, Category::training, 1);
  // Built without a distorted computation, so asking for a distorted batch must fail even though
  // the cached images are there.
  BatchSampler cached_only(images_.cache(), images_.ground_truths, 2, images_.random);
  EXPECT_THROW(cached_only.draw_distorted_batch(BatchSize{false, 1}, Category::training), WorkerError);
}

}  // namespace
}  // namespace mlworker::retrain
