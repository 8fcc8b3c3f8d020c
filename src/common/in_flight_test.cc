#include "common/in_flight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mlworker {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Records what the fake work saw: which items started, and whether any started outside
// the window of the take made last.
struct Record {
  std::mutex mutex;
  std::multiset<std::size_t> started;
  std::atomic<std::size_t> turn{0};  // the index the test is taking now
  std::atomic<bool> outside_window{false};
  std::vector<std::string> discarded;

  void start(std::size_t index, std::size_t depth) {
    if (index >= turn.load() + depth) outside_window = true;
    std::lock_guard<std::mutex> lock(mutex);
    started.insert(index);
  }
};

struct Depths : ::testing::TestWithParam<std::size_t> {};

TEST_P(Depths, HandsOutEveryItemInOrderComputedOnceWithinItsWindow) {
  const std::size_t depth = GetParam();
  Record record;
  std::vector<std::string> taken;
  {
    InFlight<std::string> queue(7, depth, [&](std::size_t index, std::size_t worker) {
      EXPECT_LT(worker, std::max<std::size_t>(depth, 1));
      record.start(index, std::max<std::size_t>(depth, 1));
      return "item " + std::to_string(index);
    });
    for (std::size_t i = 0; i < 7; ++i) {
      record.turn = i;
      taken.push_back(queue.take(i));
    }
  }
  EXPECT_THAT(taken, ElementsAre("item 0", "item 1", "item 2", "item 3", "item 4", "item 5", "item 6"));
  EXPECT_EQ(record.started, (std::multiset<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_FALSE(record.outside_window);
}

INSTANTIATE_TEST_SUITE_P(InFlight, Depths, ::testing::Values(0, 1, 2, 3, 8, 20));

TEST(InFlight, ADepthOfOneComputesEachItemAtItsTakeInTheTakingThread) {
  std::vector<std::thread::id> threads;
  std::size_t computed = 0;
  InFlight<std::size_t> queue(3, 1, [&](std::size_t index, std::size_t) {
    threads.push_back(std::this_thread::get_id());
    ++computed;
    return index * 10;
  });
  EXPECT_EQ(computed, 0u);
  EXPECT_EQ(queue.take(0), 0u);
  EXPECT_EQ(computed, 1u);
  EXPECT_EQ(queue.take(1), 10u);
  EXPECT_EQ(computed, 2u);
  EXPECT_THAT(threads, ElementsAre(std::this_thread::get_id(), std::this_thread::get_id()));
}

TEST(InFlight, NothingStartsBeforeTheFirstTake) {
  std::atomic<int> started{0};
  {
    InFlight<int> queue(5, 4, [&](std::size_t, std::size_t) { return ++started; });
  }
  EXPECT_EQ(started, 0);
}

TEST(InFlight, AFailureIsThrownAtItsOwnTurnAndLaterItemsGoOn) {
  for (const std::size_t depth : {1, 4}) {
    InFlight<std::string> queue(5, depth, [](std::size_t index, std::size_t) {
      if (index == 2) throw std::runtime_error("item 2 does not decode");
      return "item " + std::to_string(index);
    });
    EXPECT_EQ(queue.take(0), "item 0") << depth;
    EXPECT_EQ(queue.take(1), "item 1") << depth;
    try {
      queue.take(2);
      ADD_FAILURE() << "item 2 was taken at depth " << depth;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 2 does not decode");
    }
    EXPECT_EQ(queue.take(3), "item 3") << depth;
  }
}

TEST(InFlight, EndingDiscardsWhatWasComputedAheadAndStopsWhatRuns) {
  // At depth 4, take(0) lets items 1 to 3 start: item 1 runs until it is asked to stop,
  // item 2 finishes ahead and item 3 fails ahead; item 4 lies beyond the window.
  Record record;
  std::atomic<bool> item_1_saw_stop{false};
  {
    std::atomic<InFlight<std::string>*> self{nullptr};
    std::atomic<int> finished{0};
    InFlight<std::string> queue(
        6, 4,
        [&](std::size_t index, std::size_t) {
          record.start(index, 4);
          if (index == 1) {
            while (self.load() == nullptr || !self.load()->stopping()) std::this_thread::yield();
            item_1_saw_stop = true;
          }
          if (index >= 2) ++finished;
          if (index == 3) throw std::runtime_error("item 3 failed ahead");
          return "file " + std::to_string(index);
        },
        [&](std::string& result) { record.discarded.push_back(result); });
    self = &queue;
    record.turn = 0;
    EXPECT_EQ(queue.take(0), "file 0");
    while (finished.load() < 2) std::this_thread::yield();
  }
  EXPECT_TRUE(item_1_saw_stop);
  EXPECT_THAT(record.discarded, UnorderedElementsAre("file 1", "file 2"));
  EXPECT_EQ(record.started, (std::multiset<std::size_t>{0, 1, 2, 3}));
  EXPECT_FALSE(record.outside_window);
}

TEST(InFlight, ItemsAreTakenInOrderOnceEach) {
  InFlight<int> queue(2, 2, [](std::size_t index, std::size_t) { return static_cast<int>(index); });
  EXPECT_THROW(queue.take(1), std::logic_error);
  EXPECT_EQ(queue.take(0), 0);
  EXPECT_THROW(queue.take(0), std::logic_error);
  EXPECT_EQ(queue.take(1), 1);
  EXPECT_THROW(queue.take(2), std::logic_error);
}

}  // namespace
}  // namespace mlworker
