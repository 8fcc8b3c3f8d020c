/*
 * Hands out an image's bottleneck from the nearest place that has it: memory, the run's text file,
 * the store kept across runs, or the computation itself. The work on a missing file is split in
 * two: values_ahead reads and computes without logging or changing the cache, and values_at_turn
 * settles the result in the calling thread, raising failures and feeding the store. The caching
 * pass uses that split to run values_ahead on several images at once while it visits them in a
 * fixed order. The memory map, its remaining budget and the last values read are changed on the
 * calling thread alone, without a lock.
 */
#include "retrain/bottleneck_cache.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/image_header.h"
#include "common/images_in_flight.h"
#include "common/in_flight.h"
#include "common/sha256.h"
#include "retrain/progress.h"

namespace mlworker::retrain {
namespace {

// The caching pass walks the lists twice in this order, and its second walk matches images by
// position in the first, so both must go through this one array.
constexpr Category kCategoryOrder[] = {Category::training, Category::testing, Category::validation};

// The image of a label's list, with the checks and fatal lines of image_path_of.
const std::string& image_in_list(const LabelImages& label, std::int64_t index, Category category, Console& console) {
  // The result refers into the label's own list and is not a copy; the caching pass compares its
  // address.
  const std::vector<std::string>& names = label.in(category);
  // Checked before the index, because the modulo below would otherwise divide by zero.
  if (names.empty()) {
    console.fatal(fmt::sprintf("Label %s has no images in the category %s.", label.label, category_name(category)));
    throw WorkerError(
        fmt::format("The label '{}' has no {} images to draw from", label.label, category_name(category)));
  }
  // Converted to an unsigned type, a negative index would wrap to a huge number and quietly pick
  // some image.
  if (index < 0) throw WorkerError(fmt::format("An image index must not be negative, not {}", index));
  // Indexes past the end wrap around: index 5 in a list of 3 names gives position 2.
  return names[static_cast<std::size_t>(index) % names.size()];
}

// Searches from the front, so the first of two labels with the same name wins. The result refers
// into labelled_images.
const LabelImages& label_of_name(const LabelledImages& labelled_images, const std::string& label_name,
                                 Console& console) {
  for (const LabelImages& candidate : labelled_images) {
    if (candidate.label == label_name) return candidate;
  }
  console.fatal(fmt::sprintf("Label does not exist %s.", label_name));
  throw WorkerError(fmt::format("There are no images of the label '{}'", label_name));
}

// Where the bottleneck of the image named `image_name` is kept.
std::string bottleneck_file(const std::string& bottleneck_dir, const std::string& image_name,
                            const std::string& architecture) {
  // The image's own extension stays, so 7.jpg with architecture a becomes 7.jpg_a.txt.
  return path_join(bottleneck_dir, image_name) + "_" + architecture + ".txt";
}

// The values of a bottleneck file, nothing when it holds anything but numbers.
std::optional<std::vector<float>> values_in_file(const std::string& path) {
  std::optional<std::vector<double>> parsed = parse_bottleneck_text(read_file_bytes(path));
  if (!parsed) return std::nullopt;
  // The values were written from 32-bit floats, so narrowing them again loses nothing.
  return std::vector<float>(parsed->begin(), parsed->end());
}

}  // namespace

std::string image_path_of(const LabelledImages& labelled_images, const std::string& label_name, std::int64_t index,
                          const std::string& image_dir, Category category, Console& console) {
  // The label is resolved first, so an unknown label is reported before an empty list or a
  // negative index.
  return path_join(image_dir,
                   image_in_list(label_of_name(labelled_images, label_name, console), index, category, console));
}

std::string bottleneck_path_of(const LabelledImages& labelled_images, const std::string& label_name, std::int64_t index,
                               const std::string& bottleneck_dir, Category category, const std::string& architecture,
                               Console& console) {
  const LabelImages& label = label_of_name(labelled_images, label_name, console);
  return bottleneck_file(bottleneck_dir, image_in_list(label, index, category, console), architecture);
}

std::string bottleneck_text(const std::vector<float>& values) {
  std::string text;
  // The shortest round-trip text of a float is at most 15 characters ("-1.1754944e-38").
  text.reserve(values.size() * 16);
  // Larger than the longest text of a float, so the conversion cannot run out of room and its
  // error code needs no check.
  char buffer[32];
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    // to_chars writes no closing zero, so the end it returns bounds what is appended. The values
    // 1.5 and -2 give "1.5,-2", whatever the locale.
    text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, values[i]).ptr);
  }
  return text;
}

std::optional<std::vector<double>> parse_bottleneck_text(const std::string& text) {
  std::vector<double> values;
  const char* piece = text.data();
  const char* const end = text.data() + text.size();
  while (true) {
    const char* comma = piece;
    while (comma != end && *comma != ',') ++comma;
    double value = 0;
    const auto [stop, error] = std::from_chars(piece, comma, value);
    // The number must fill its piece exactly. "1.5x", a blank or a line end leaves characters
    // over, and the empty piece in "1,,2" or after a trailing comma has no number to read. A value
    // out of a double's range fails too, while inf and nan are accepted.
    if (error != std::errc() || stop != comma) return std::nullopt;
    values.push_back(value);
    if (comma == end) return values;
    piece = comma + 1;
  }
}

std::string read_image_file(const std::string& image_path, Console& console) {
  // Logs without throwing; the failure comes from the read that follows. The cache does these same
  // steps split between values_ahead and values_at_turn, so a change here has to be made there as
  // well.
  if (!path_exists(image_path)) console.fatal(fmt::sprintf("File does not exist %s", image_path));
  std::string bytes = read_file_bytes(image_path);
  check_image_size(bytes, image_path);
  return bytes;
}

BottleneckCache::BottleneckCache(const LabelledImages& labelled_images, CacheLayout layout, BottleneckFunction compute,
                                 Console& console, std::size_t memory_bytes)
    : labelled_images_(labelled_images),
      layout_(std::move(layout)),
      compute_(std::move(compute)),
      console_(console),
      memory_left_(memory_bytes) {}

void BottleneckCache::keep_across_runs(std::unique_ptr<bottlenecks::BottleneckStore> store) {
  // Destroys a store set earlier. Worker threads read this pointer during a caching pass, so it
  // must not be replaced while one runs.
  store_ = std::move(store);
}

const std::string& BottleneckCache::image_name(const LabelImages& label, std::int64_t index, Category category) const {
  return image_in_list(label, index, category, console_);
}

const std::string& BottleneckCache::image_name(const std::string& label_name, std::int64_t index,
                                               Category category) const {
  return image_in_list(label_of_name(labelled_images_, label_name, console_), index, category, console_);
}

std::string BottleneckCache::image_path(const std::string& image_name) const {
  return path_join(layout_.image_dir, image_name);
}

// Failures are stored in the result and not thrown, so that an image computed early still fails at
// its own turn, after the log lines of those before it.
BottleneckCache::AheadValues BottleneckCache::values_ahead(const std::string& image_path, bool at_turn) const {
  AheadValues ahead;
  std::string jpeg_bytes;
  try {
    jpeg_bytes = read_file_bytes(image_path);
    check_image_size(jpeg_bytes, image_path);
  } catch (const std::bad_alloc&) {
    // Running out of memory is not a fault of the image, so it is passed on at once; the handler
    // has to precede the one that catches everything.
    throw;
  } catch (...) {
    ahead.read_failure = std::current_exception();
    return ahead;
  }
  if (store_) {
    ahead.image = sha256(jpeg_bytes);
    // A possible hit is enough to put off the computation; values_at_turn makes the actual lookup.
    if (store_->may_hold(ahead.image)) return ahead;
  }
  if (!at_turn && !decodes_ahead(jpeg_bytes)) return ahead;
  // Set before the call, so that a computation that throws counts as done and is not run again at
  // the image's turn.
  ahead.computed = true;
  try {
    ahead.values = compute_(jpeg_bytes);
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so without this handler first it would be reworded as
    // a failure of this image.
    throw;
  } catch (const std::exception& e) {
    ahead.failure = std::make_exception_ptr(
        WorkerError(fmt::sprintf("Error during processing file %s (%s)", image_path, e.what())));
  }
  return ahead;
}

std::vector<float> BottleneckCache::values_at_turn(const std::string& image_path, AheadValues ahead) {
  if (ahead.read_failure) {
    // Whether the file exists is asked here and not on the worker thread, which keeps the fatal
    // line in the order of the images.
    if (!path_exists(image_path)) console_.fatal(fmt::sprintf("File does not exist %s", image_path));
    std::rethrow_exception(ahead.read_failure);
  }
  if (store_) {
    // Asked even when the values were computed ahead; a hit replaces them.
    if (std::optional<std::vector<float>> kept = store_->find(ahead.image)) return std::move(*kept);
  }
  // Left to the store, whose entry was not whole after all, or too large to run ahead.
  if (!ahead.computed) ahead = values_ahead(image_path, true);
  // Thrown before the store is touched, so a failed computation adds nothing to it.
  if (ahead.failure) std::rethrow_exception(ahead.failure);
  if (store_) store_->keep(ahead.image, ahead.values);
  return std::move(ahead.values);
}

std::optional<std::vector<float>> BottleneckCache::write_bottleneck_file(const std::string& bottleneck_path,
                                                                         const std::string& image_name,
                                                                         std::optional<AheadValues> ahead) {
  // Logged before any work, so the line is there even when the image then fails. In that case no
  // file is written, since the write comes after the values.
  console_.info("Creating bottleneck at " + bottleneck_path);
  const std::string path = image_path(image_name);
  std::vector<float> values = values_at_turn(path, ahead ? std::move(*ahead) : values_ahead(path, true));
  write_working_file(bottleneck_path, bottleneck_text(values));
  // No values make an empty file, which holds no number.
  if (values.empty()) return std::nullopt;
  return values;
}

const std::vector<float>& BottleneckCache::bottleneck(const std::string& image_name) {
  return bottleneck(image_name, std::nullopt);
}

// The result refers either to an entry of in_memory_, which stays put as the map grows, or to
// read_, which the next lookup past the memory map overwrites. Callers must therefore treat it as
// valid until the next call.
const std::vector<float>& BottleneckCache::bottleneck(const std::string& image_name, std::optional<AheadValues> ahead) {
  if (const auto kept = in_memory_.find(image_name); kept != in_memory_.end()) return kept->second;

  ensure_dir_exists(layout_.bottleneck_dir);
  const std::string path = bottleneck_file(layout_.bottleneck_dir, image_name, layout_.architecture);
  // A file written here holds the shortest text that reads back as each value, so what
  // reading it would give is known without reading it.
  std::optional<std::vector<float>> values =
      path_exists(path) ? values_in_file(path) : write_bottleneck_file(path, image_name, std::move(ahead));
  // Nothing here means that an existing file did not parse or that the computation gave no values.
  // The second attempt is made without `ahead`, so the image is read again, and it comes back with
  // nothing just when there are no values to write.
  if (!values) {
    console_.warning("Invalid float found, recreating bottleneck");
    values = write_bottleneck_file(path, image_name);
    if (!values) {
      throw WorkerError("The bottleneck file " + path +
                        " holds a value that is not a number, also after recreating it");
    }
  }
  read_ = std::move(*values);
  // Each kept image costs its values and about a hash node, a name and a vector besides.
  const std::size_t cost = read_.size() * sizeof(float) + image_name.size() + 128;
  // Nothing is evicted to make room: an image that does not fit is left out, though a smaller one
  // may still fit later. With 2048 values and the name 7.jpg the cost is 8192 + 5 + 128 = 8325
  // bytes. The check also keeps the subtraction below from wrapping.
  if (cost > memory_left_) return read_;
  memory_left_ -= cost;
  return in_memory_.emplace(image_name, read_).first->second;
}

std::optional<std::vector<float>> BottleneckCache::kept_bottleneck(const std::string& image_name) const {
  if (const auto kept = in_memory_.find(image_name); kept != in_memory_.end()) return kept->second;
  const std::string path = bottleneck_file(layout_.bottleneck_dir, image_name, layout_.architecture);
  if (!is_regular_file(path)) return std::nullopt;
  // A file that does not parse counts as not held; it is neither reported nor written again here.
  return values_in_file(path);
}

// Returns a copy, so the caller may hold on to it across further lookups.
std::vector<float> BottleneckCache::bottleneck_of_image(const std::string& label_name, std::int64_t index,
                                                        Category category) {
  return bottleneck(image_name(label_name, index, category));
}

void BottleneckCache::run_caching_pass(Progress& progress) {
  // Counts listings, not distinct images: one listed under two labels adds 2, just as it adds 2 to
  // n below.
  std::int64_t total = 0;
  for (const LabelImages& label : labelled_images_) {
    for (const Category category : kCategoryOrder) total += static_cast<std::int64_t>(label.in(category).size());
  }
  ensure_dir_exists(layout_.bottleneck_dir);
  // The images whose files the pass creates, at their first visit: an image listed twice
  // is computed once, and one the run holds already not at all.
  std::vector<const std::string*> to_create;
  // The views point at the names in labelled_images_, which must stay unchanged during the pass.
  std::unordered_set<std::string_view> visited;
  for (const LabelImages& label : labelled_images_) {
    for (const Category category : kCategoryOrder) {
      for (const std::string& name : label.in(category)) {
        if (!visited.insert(name).second || in_memory_.count(name) > 0) continue;
        // A file that exists but does not parse is not planned here; bottleneck() finds that out
        // at the image's turn and computes it there.
        if (!path_exists(bottleneck_file(layout_.bottleneck_dir, name, layout_.architecture))) {
          to_create.push_back(&name);
        }
      }
    }
  }
  visited.clear();
  // The workers use to_create by reference. It is declared earlier and so outlives `ahead`, also
  // when a failure or a cancellation leaves the function early.
  InFlight<AheadValues> ahead(to_create.size(), in_flight_, [&](std::size_t index, std::size_t) {
    return values_ahead(image_path(*to_create[index]), false);
  });
  std::size_t next = 0;
  std::int64_t n = 0;
  for (const LabelImages& label : labelled_images_) {
    for (const Category category : kCategoryOrder) {
      const auto count = static_cast<std::int64_t>(label.in(category).size());
      for (std::int64_t index = 0; index < count; ++index) {
        const std::string& name = image_name(label, index, category);
        // Compared by address and not by name, so that just the listing that was planned takes the
        // result. If label A lists 1.jpg and label B lists 1.jpg and 3.jpg, the plan is A's 1.jpg
        // and B's 3.jpg; at B's 1.jpg the addresses differ, and its file, written by then, is
        // used.
        if (next < to_create.size() && to_create[next] == &name) {
          bottleneck(name, ahead.take(next++));
        } else {
          bottleneck(name);
        }
        ++n;
        if (n % 100 == 0) console_.info(fmt::format("{} bottleneck files created.", n));
        if (n % 10 == 0) {
          progress.stop_if_canceled();
          // The total cannot be 0 inside the loop. With 25 listings the reports are 40 and 80
          // percent, as the last five do not complete a ten.
          progress.update(static_cast<double>(100 * n) / static_cast<double>(total),
                          fmt::format("{} of {} training files created", n, total));
        }
      }
    }
  }
}

}  // namespace mlworker::retrain
