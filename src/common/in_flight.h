// Items of a job's list computed ahead on worker threads and handed out in the list's
// order, so that the job still meets each item at its turn exactly as if it had worked
// through the list one at a time.
//
//   window    take(i) lets items i .. i + depth - 1 be started; nothing starts before
//             the first take. So at most `depth` items are started and not yet handed
//             on (the one taken last among them), and at most depth - 1 start before
//             their turn. A depth of 1 starts nothing ahead: take(i) computes item i in
//             the calling thread, and no thread is made.
//   failure   what an item's work throws is kept with it and thrown again by its take(),
//             at its turn; items after it are not affected.
//   ending    the destructor asks every running item to stop (stopping() turns true),
//             starts no more, waits for the running ones, and passes every result that
//             was computed and never taken to `discard` (a failure has no result). An
//             item still running then is the work's to end early.
//
// Each item is worked on by one thread, its `worker` number (0 .. depth - 1, one per
// thread) telling it which of the caller's per-thread tools it may use; results are
// moved out once. take() and the destructor belong to one thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace mlworker {

template <typename Result>
class InFlight {
 public:
  using Work = std::function<Result(std::size_t index, std::size_t worker)>;
  using Discard = std::function<void(Result&)>;

  // Items 0 .. count - 1. `depth` is at least 1 (0 counts as 1). `work` is called once
  // for each item that starts, from the worker threads (or the taking thread at depth
  // 1); `discard` in the destructor, from the thread that destroys the InFlight.
  InFlight(std::size_t count, std::size_t depth, Work work, Discard discard = {})
      : count_(count), depth_(depth == 0 ? 1 : depth), work_(std::move(work)), discard_(std::move(discard)) {
    slots_.resize(depth_);
    if (depth_ == 1) return;
    threads_.reserve(depth_);
    for (std::size_t worker = 0; worker < depth_; ++worker) threads_.emplace_back([this, worker] { serve(worker); });
  }

  ~InFlight() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stopping_flag_.store(true, std::memory_order_relaxed);
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    for (Slot& slot : slots_) {
      if (!slot.result || !discard_) continue;
      try {
        discard_(*slot.result);
      } catch (...) {
        // Clean-up on the way out never replaces the failure that may be leaving.
      }
    }
  }

  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

  // Item `index`'s result, waiting for it; its failure is thrown again here. Items are
  // taken in order, 0 first; any other index is a std::logic_error.
  Result take(std::size_t index) {
    if (index != taken_ || index >= count_) throw std::logic_error("InFlight items are taken in order, once each");
    ++taken_;
    if (depth_ == 1) return work_(index, 0);
    Slot& slot = slots_[index % depth_];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      window_end_ = index + depth_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return slot.done; });
      slot.done = false;
    }
    if (slot.failure) std::rethrow_exception(std::exchange(slot.failure, nullptr));
    Result result = std::move(*slot.result);
    slot.result.reset();
    return result;
  }

  // Whether the InFlight is ending: running work may stop early.
  bool stopping() const { return stopping_flag_.load(std::memory_order_relaxed); }

  std::size_t depth() const { return depth_; }

 private:
  struct Slot {
    bool done = false;  // guarded by mutex_
    std::optional<Result> result;
    std::exception_ptr failure;
  };

  void serve(std::size_t worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stopping_ || (next_ < count_ && next_ < window_end_); });
      if (stopping_) return;
      const std::size_t index = next_++;
      lock.unlock();
      std::optional<Result> result;
      std::exception_ptr failure;
      try {
        result.emplace(work_(index, worker));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      // The slot's previous item lies a whole window back, so it was taken already.
      Slot& slot = slots_[index % depth_];
      slot.result = std::move(result);
      slot.failure = failure;
      slot.done = true;
      changed_.notify_all();
    }
  }

  const std::size_t count_;
  const std::size_t depth_;
  Work work_;
  Discard discard_;
  std::size_t taken_ = 0;  // the taking thread's own

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t next_ = 0;        // the next item to start
  std::size_t window_end_ = 0;  // items below it may start
  std::vector<Slot> slots_;     // item i in slots_[i % depth_]
  std::atomic<bool> stopping_flag_{false};
  std::vector<std::thread> threads_;
};

}  // namespace mlworker
