#include "common/images_in_flight.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/console.h"
#include "common/image_header.h"
#include "platform/process.h"

namespace mlworker {
namespace {

std::optional<long long> whole_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<double> quota_of(std::string_view quota, std::string_view period) {
  const std::optional<long long> q = whole_number(quota);
  const std::optional<long long> p = whole_number(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

// A small file of the kernel's, whole; empty when it cannot be read.
std::string kernel_file(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<double> lower(std::optional<double> a, std::optional<double> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The tightest quota of the process's cgroup and of every cgroup above it.
std::optional<double> cgroup_quota() {
  std::istringstream lines(kernel_file("/proc/self/cgroup"));
  std::optional<double> quota;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    // Each level from the process's own cgroup up to the root of the hierarchy.
    while (true) {
      if (controllers.empty()) {
        quota = lower(quota, cpu_max_quota(kernel_file("/sys/fs/cgroup" + path + "/cpu.max")));
      } else if (controllers == "cpu,cpuacct" || controllers == "cpu" || controllers == "cpuacct,cpu") {
        const std::string dir = "/sys/fs/cgroup/" + controllers + path;
        quota =
            lower(quota, cfs_quota(kernel_file(dir + "/cpu.cfs_quota_us"), kernel_file(dir + "/cpu.cfs_period_us")));
      }
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return quota;
}

}  // namespace

std::optional<double> cpu_max_quota(const std::string& cpu_max) {
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string::npos) return std::nullopt;
  return quota_of(std::string_view(cpu_max).substr(0, space), std::string_view(cpu_max).substr(space + 1));
}

std::optional<double> cfs_quota(const std::string& quota_us, const std::string& period_us) {
  return quota_of(quota_us, period_us);
}

double usable_cpus() {
  double cpus = platform::cpus_in_affinity();
  if (const std::optional<double> quota = cgroup_quota()) cpus = std::min(cpus, *quota);
  return cpus;
}

std::size_t images_in_flight_for_cpus(double usable) {
  const double cpus = std::isfinite(usable) ? std::ceil(std::max(usable, 1.0)) : 1;
  return static_cast<std::size_t>(std::clamp(2 * cpus, 2.0, 8.0));
}

std::optional<std::size_t> parse_images_in_flight(const std::string& text) {
  const std::optional<long long> value = whole_number(text);
  if (!value || *value < 1 || *value > static_cast<long long>(kMaxImagesInFlight)) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

bool decodes_ahead(std::string_view bytes) {
  if (bytes.size() > kAheadImageBytes) return false;
  const std::optional<ImageHeader> header = read_image_header(bytes);
  return !header || header->pixels() <= kAheadImagePixels;
}

std::size_t images_in_flight(Console& console) {
  const std::size_t chosen = images_in_flight_for_cpus(usable_cpus());
  const char* set = std::getenv(kImagesInFlightVariable);
  if (set == nullptr) return chosen;
  if (const std::optional<std::size_t> value = parse_images_in_flight(set)) return *value;
  console.warning(fmt::format("{} must be a whole number from 1 to {}, not '{}'; {} images are kept in flight",
                              kImagesInFlightVariable, kMaxImagesInFlight, set, chosen));
  return chosen;
}

}  // namespace mlworker
