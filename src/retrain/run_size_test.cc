#include "retrain/run_size.h"

#include <gtest/gtest.h>

#include "common/json_file.h"
#include "support/failure_text.h"

namespace mlworker::retrain {
namespace {

using testing::failure_of;

TEST(RunSize, CountsLabelsAndEveryListingOfTheSets) {
  struct Case {
    const char* request;
    std::uint64_t labels;
    std::uint64_t images;
  };
  const Case cases[] = {
      {R"({"sets": {"cats": [1, 2, 3], "dogs": [3, "4"], "empty": []}})", 3, 5},  // 3 listed twice
      {R"({"sets": {"cats": [1, 1]}})", 1, 2},
      // What the image download refuses counts nothing here, so it fails there as before.
      {R"({"sets": {"cats": [1, 2], "dogs": "3"}})", 2, 2},
      {R"({"sets": [[1, 2]]})", 0, 0},
      {R"({"sets": null})", 0, 0},
      {R"({})", 0, 0},
  };
  for (const Case& c : cases) {
    const RunSize size = run_size_of(parse_json_text(c.request, "test request"));
    EXPECT_EQ(size.labels, c.labels) << c.request;
    EXPECT_EQ(size.images, c.images) << c.request;
  }
}

TEST(RunSize, MoreLabelsOrImagesThanTheCeilingsAreRefusedNamingBoth) {
  struct Case {
    RunSize size;
    std::string failure;
  };
  const Case cases[] = {
      {{10, 100}, ""},  // at both ceilings
      {{0, 0}, ""},
      {{11, 5}, "The request's sets name 11 labels, more than the 10 a retrain run trains"},
      {{2, 101},
       "The request's sets list 101 images, more than the 100 a retrain run takes (an image listed under several "
       "labels counts under each)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of([&] { check_run_size(c.size, 10, 100); }), c.failure) << c.size.labels << " " << c.size.images;
  }
  EXPECT_EQ(failure_of([] { check_run_size({kMaxLabels, kMaxImages}); }), "");
  EXPECT_NE(failure_of([] { check_run_size({kMaxLabels + 1, 2}); }), "");
  EXPECT_NE(failure_of([] { check_run_size({2, kMaxImages + 1}); }), "");
}

}  // namespace
}  // namespace mlworker::retrain
