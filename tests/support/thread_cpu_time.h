// CPU time of the calling thread, for tests that tell linear work from quadratic work.
// Bounds on CPU time hold however busy the machine is with other work; comparing two
// sizes, rather than bounding one, holds in a sanitizer or unoptimised build too.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstddef>

namespace mlworker::testing {

inline double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// How many times longer `work(4 * n)` takes than `work(n)`, each the best of a few
// rounds: about 4 for work linear in n, 16 for quadratic. A round repeats the work until
// it has taken at least 50 ms and counts the time of one: Windows counts a thread's CPU
// time in steps of about 16 ms, which would make a ratio of two short runs mostly noise.
// A few milliseconds are added to the smaller time so that timer noise cannot make a
// huge ratio of a tiny one.
template <typename Work>
double cpu_time_growth(std::size_t n, Work work) {
  auto best_time = [&work](std::size_t size) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
      const double start = thread_cpu_seconds();
      int runs = 0;
      double taken = 0;
      do {
        work(size);
        ++runs;
        taken = thread_cpu_seconds() - start;
      } while (taken < 0.05);
      best = std::min(best, taken / runs);
    }
    return best;
  };
  const double small = best_time(n) + 0.005;
  return best_time(4 * n) / small;
}

}  // namespace mlworker::testing
