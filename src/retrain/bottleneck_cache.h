// The bottleneck cache: every image's bottleneck (the base network's values at its
// bottleneck tensor) computed once and kept in a text file in the run's bottleneck
// directory, so that training reads files instead of running the network.
//
//   file      <bottleneck_dir>/<id>.jpg_<architecture>.txt, the architecture setting
//             spelled as the request gave it. Labels share the directory, so an image
//             listed under several labels has one file and is computed once.
//   content   the values in decimal, separated by single commas, no blanks, no line end;
//             each the shortest text that reads back to the same 32-bit float. Files
//             appear whole (written beside and renamed) but are not flushed to disk:
//             they die with the run.
//   in memory the values a file gave (parsed as 64-bit reals, then narrowed to the 32-bit
//             floats they were written from), kept by image name after the first read
//             while the run's values stay within a bound; past it, files are read again
//             on every draw. Files change only by the cache's own writes, so a kept
//             value is what the file would give.
//   in flight the caching pass computes the images it will create files for ahead of
//             their turn on worker threads (common/in_flight.h), up to `in_flight` at
//             once: each image read and run alone, as BottleneckFunction must allow from
//             several threads at once. Everything else stays at each image's turn in the
//             pass's order - its log lines, the store's find and keep, the file, its
//             failure - so what a run writes and logs is that of one image at a time, and
//             nothing computed ahead outlives a pass that ends before its turn.
//   across    with a store (bottlenecks/bottleneck_store.h), a file to create takes its
//   runs      values from the store when it holds the image's bytes under this run's
//             computation, and adds what it computes: the file, its log line and its
//             content are those of a run without the store.
//
// A file that does not parse is computed and written again once, with a warning; a
// second failure is a WorkerError. Images are found by image_path_of's rules, which log
// a fatal line and fail for a label it does not know or an empty list.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bottlenecks/bottleneck_store.h"
#include "retrain/image_sets.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

class Progress;

// The bottleneck of one image given as JPEG bytes. Any std::exception it throws is an
// image that could not be processed. The caching pass calls it from several threads at
// once when it keeps more than one image in flight.
using BottleneckFunction = std::function<std::vector<float>(const std::string& jpeg_bytes)>;

// `image_dir` joined with the name at position (index modulo the list's length) of the
// label's list for the category. An unknown label or an empty list is logged at fatal
// level and then a WorkerError. `index` must not be negative.
std::string image_path_of(const LabelledImages& labelled_images, const std::string& label_name, std::int64_t index,
                          const std::string& image_dir, Category category, Console& console);

// image_path_of in `bottleneck_dir`, followed by "_<architecture>.txt".
std::string bottleneck_path_of(const LabelledImages& labelled_images, const std::string& label_name, std::int64_t index,
                               const std::string& bottleneck_dir, Category category, const std::string& architecture,
                               Console& console);

// The bytes of a drawn image's file, for a network to compute its bottleneck from. A file
// that does not exist is logged at fatal level before its read fails; one whose header
// claims more pixels than the worker decodes is refused before any decoding
// (check_image_size, naming the image by its path).
std::string read_image_file(const std::string& image_path, Console& console);

// The file content for `values`.
std::string bottleneck_text(const std::vector<float>& values);

// The values of a file's content; nullopt when any comma-separated piece is not a number
// (an empty text is one empty piece).
std::optional<std::vector<double>> parse_bottleneck_text(const std::string& text);

// Where a run's images and bottleneck files lie, and which network computes them.
struct CacheLayout {
  std::string image_dir;
  std::string bottleneck_dir;
  std::string architecture;  // the setting as spelled, for file names
};

// The bytes of bottleneck values a run keeps in memory: 512 MiB hold 65 536 bottlenecks
// of 2048 values.
inline constexpr std::size_t kBottleneckMemoryBytes = std::size_t{512} << 20;

// The cache of one run. `labelled_images` and `console` must remain live while it is in
// use.
class BottleneckCache {
 public:
  BottleneckCache(const LabelledImages& labelled_images, CacheLayout layout, BottleneckFunction compute,
                  Console& console, std::size_t memory_bytes = kBottleneckMemoryBytes);

  // The images the caching pass computes at once (at least 1, the default: each at its
  // turn, in the pass's thread).
  void keep_in_flight(std::size_t in_flight) { in_flight_ = in_flight; }

  // Files created from now on look their image up in `store` first and add to it what
  // they compute. Without a call (or with nullptr) nothing outlives the run.
  void keep_across_runs(std::unique_ptr<bottlenecks::BottleneckStore> store);

  // The file name of the image at `index` (modulo the list's length) of the label's list
  // for the category; image_path_of's failures.
  const std::string& image_name(const LabelImages& label, std::int64_t index, Category category) const;
  const std::string& image_name(const std::string& label_name, std::int64_t index, Category category) const;

  std::string image_path(const std::string& image_name) const;

  // The image's bottleneck: kept in memory, else as parsed from its file, computing the
  // file first when it is missing, and again (once) when it does not parse. The values
  // stay valid until the next call.
  const std::vector<float>& bottleneck(const std::string& image_name);

  // The image's bottleneck when the run already holds it - in memory, or in a file that
  // reads as numbers - without computing, creating, logging or keeping anything.
  std::optional<std::vector<float>> kept_bottleneck(const std::string& image_name) const;

  // bottleneck() of the image found by image_name().
  std::vector<float> bottleneck_of_image(const std::string& label_name, std::int64_t index, Category category);

  // Makes sure every image of every label and category has its file, in label order and
  // training, testing, validation order. Logs "<n> bottleneck files created." after every
  // 100th; after every 10th asks `progress` for a cancellation, then reports
  // 100 * n / total with "<n> of <total> training files created".
  void run_caching_pass(Progress& progress);

  const LabelledImages& labelled_images() const { return labelled_images_; }
  const CacheLayout& layout() const { return layout_; }
  Console& console() const { return console_; }

 private:
  // What was done for an image before its turn.
  struct AheadValues {
    Sha256Digest image{};             // with the store
    std::exception_ptr read_failure;  // of reading the file or its size check
    bool computed = false;
    std::vector<float> values;
    std::exception_ptr failure;  // of the computation, worded as at the image's turn
  };
  // Reads and computes the image, leaving out what the store seems to hold and, unless
  // `at_turn`, what is too large to decode ahead (common/images_in_flight.h); never
  // throws but std::bad_alloc. Touches nothing but the file and the computation, so that
  // worker threads may run it.
  AheadValues values_ahead(const std::string& image_path, bool at_turn) const;
  // The values at the image's turn, from the store or from `ahead`.
  std::vector<float> values_at_turn(const std::string& image_path, AheadValues ahead);
  // bottleneck(), the values of an image to create coming from `ahead` when given.
  const std::vector<float>& bottleneck(const std::string& image_name, std::optional<AheadValues> ahead);

  // Computes the image's bottleneck, or takes it from the store, and writes its file
  // (atomically). The image is read by read_image_file; a failure of the computation
  // becomes "Error during processing file <image> (<why>)".
  // Logs the creation, writes the file and returns the values it holds, nothing when
  // reading it back would find no number.
  std::optional<std::vector<float>> write_bottleneck_file(const std::string& bottleneck_path,
                                                          const std::string& image_name,
                                                          std::optional<AheadValues> ahead = std::nullopt);

  const LabelledImages& labelled_images_;
  CacheLayout layout_;
  BottleneckFunction compute_;
  Console& console_;
  std::unique_ptr<bottlenecks::BottleneckStore> store_;
  std::unordered_map<std::string, std::vector<float>> in_memory_;  // by image name
  std::size_t memory_left_;
  std::vector<float> read_;  // the values of the last file read past the bound
  std::size_t in_flight_ = 1;
};

}  // namespace mlworker::retrain
