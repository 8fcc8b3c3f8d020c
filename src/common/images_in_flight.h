// How many images a job keeps in flight (common/in_flight.h): downloaded, decoded and
// run through the network ahead of their turn, so that the batch-1 runs of several images
// share the CPUs that one run alone cannot fill.
//
//   chosen    from the CPUs the process may use: the CPUs of its affinity mask, and fewer
//             when its cgroup's CPU quota allows fewer (cgroup v2 cpu.max, v1
//             cpu.cfs_quota_us / cpu.cfs_period_us), rounded up. Two images a CPU, at
//             least 2 (a download overlaps a run even on one CPU) and at most 8 (more
//             gain nothing measurable and cost memory).
//   set       by the environment variable MLWORKER_IMAGES_IN_FLIGHT, a whole number from
//             1 to kMaxImagesInFlight; 1 works through the images one at a time, in the
//             job's own thread. Any other value is ignored with a warning. The name lies
//             outside the prefixes the bottleneck store's key takes in
//             (tf/bottleneck_computation.h), as the number in flight never changes a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mlworker {

class Console;

inline constexpr char kImagesInFlightVariable[] = "MLWORKER_IMAGES_IN_FLIGHT";
inline constexpr std::size_t kMaxImagesInFlight = 64;

// An image ahead of its turn is decoded and run only within these (its file's bytes, the
// pixels its header claims); a larger one waits for its turn, so that memory holds at most
// in-flight - 1 images of this size beside the one at its turn, and one network run each.
// Decoding costs about 15 bytes a pixel: 240 MB at the pixel bound.
inline constexpr std::uint64_t kAheadImageBytes = std::uint64_t{16} << 20;  // 16 MiB
inline constexpr std::uint64_t kAheadImagePixels = 16'000'000;

// Whether an image of these bytes is decoded ahead: one whose header does not read
// goes to the decoder, which fails on it.
bool decodes_ahead(std::string_view bytes);

// The number the job uses: the variable's when it holds a valid one, else the number
// chosen for the CPUs the process may use.
std::size_t images_in_flight(Console& console);

// The number chosen for `usable_cpus` CPUs (a fraction for a quota).
std::size_t images_in_flight_for_cpus(double usable_cpus);

// The variable's value as a number in flight; nothing when it is not a whole number
// from 1 to kMaxImagesInFlight.
std::optional<std::size_t> parse_images_in_flight(const std::string& text);

// The CPUs a cgroup's quota allows, from the text of cgroup v2's cpu.max ("max 100000",
// "150000 100000"), or from v1's cpu.cfs_quota_us and cpu.cfs_period_us; nothing for no
// quota or a text that does not read.
std::optional<double> cpu_max_quota(const std::string& cpu_max);
std::optional<double> cfs_quota(const std::string& quota_us, const std::string& period_us);

// The CPUs this process may use: its affinity mask, within its cgroup's quota.
double usable_cpus();

}  // namespace mlworker
