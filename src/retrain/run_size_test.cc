#include "retrain/run_size.h"

#include <gtest/gtest.h>

#include "common/json_file.h"
#include "retrain/flags.h"
#include "retrain/retrain_request.h"
#include "support/failure_text.h"

namespace mlworker::retrain {
namespace {

using testing::failure_of;

TEST(RunSize, CountsLabelsListingsAndTheTrainingRowsAsked) {
  struct Case {
    const char* request;
    RunSize size;
  };
  const Case cases[] = {
      {R"({"sets": {"cats": [1, 2, 3], "dogs": [3, "4"], "empty": []}})", {3, 5, 100}},  // 3 listed twice
      {R"({"sets": {"cats": [1, 1]}, "flags": {"train_batch_size": 7}})", {1, 2, 7}},
      {R"({"sets": {"cats": [1, 2, 3]}, "flags": {"train_batch_size": 2.5}})", {1, 3, 3}},
      {R"({"sets": {"cats": [1, 2, 3]}, "flags": {"train_batch_size": true}})", {1, 3, 1}},
      {R"({"sets": {"cats": [1, 2, 3]}, "flags": {"train_batch_size": 1e300}})", {1, 3, UINT64_MAX}},
      // Every entry: at most every listing; with distortions, none.
      {R"({"sets": {"cats": [1, 2, 3], "dogs": [4]}, "flags": {"train_batch_size": -1}})", {2, 4, 4}},
      {R"({"sets": {"cats": [1, 2]}, "flags": {"train_batch_size": -1, "random_crop": 5}})", {1, 2, 0}},
      // What a later step refuses counts nothing, so it fails there as before.
      {R"({"sets": {"cats": [1, 2], "dogs": "3"}, "flags": {"train_batch_size": "9"}})", {2, 2, 0}},
      {R"({"sets": [[1, 2]]})", {0, 0, 100}},
      {R"({"sets": null})", {0, 0, 100}},
      {R"({})", {0, 0, 100}},
  };
  for (const Case& c : cases) {
    const Json request = parse_json_text(c.request, "test request");
    const RetrainRequest typed(request);
    const RunSize size = run_size_of(typed.sets_if_object(), typed.settings());
    EXPECT_EQ(size.labels, c.size.labels) << c.request;
    EXPECT_EQ(size.images, c.size.images) << c.request;
    EXPECT_EQ(size.training_rows, c.size.training_rows) << c.request;
  }
}

TEST(RunSize, RunsPastACeilingAreRefusedNamingWhatAndTheCeiling) {
  // A bottleneck of 6 and ceilings of 10 labels, 100 images and 80 training values.
  const RunLimits limits{10, 100, 80};
  struct Case {
    RunSize size;
    std::string failure;
  };
  const Case cases[] = {
      {{10, 100, 5}, ""},  // at every ceiling: 5 rows of 6 + 10 values
      {{0, 0, 0}, ""},
      {{11, 5, 1}, "The request's sets name 11 labels, more than the 10 a retrain run trains"},
      {{2, 101, 1},
       "The request's sets list 101 images, more than the 100 a retrain run takes (an image listed under several "
       "labels counts under each)"},
      {{10, 100, 6},
       "train_batch_size asks for training batches of 6 rows of 16 values (a bottleneck of 6 and 10 labels), more "
       "than the 80 values a training step holds"},
      {{2, 3, UINT64_MAX}, "train_batch_size asks for training batches of 18446744073709551615 rows"},
  };
  for (const Case& c : cases) {
    const std::string failure = failure_of([&] { check_run_size(c.size, 6, limits); });
    EXPECT_EQ(failure.substr(0, c.failure.size()), c.failure) << c.size.labels << " " << c.size.images;
    EXPECT_EQ(failure.empty(), c.failure.empty()) << failure;
  }
  // The real ceilings: a run at them passes on Inception v3's bottleneck of 2048.
  EXPECT_EQ(failure_of([] { check_run_size({kMaxLabels, kMaxImages, 100}, 2048); }), "");
  EXPECT_NE(failure_of([] { check_run_size({kMaxLabels + 1, 2, 1}, 2048); }), "");
  EXPECT_NE(failure_of([] { check_run_size({2, kMaxImages + 1, 1}, 2048); }), "");
}

}  // namespace
}  // namespace mlworker::retrain
