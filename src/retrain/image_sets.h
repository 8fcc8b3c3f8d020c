// The training images: fetched from the host into one image directory, and split per
// label into training, testing and validation by a hash of each image's full path, so
// that an image keeps its category under every label that lists it and on every use
// within a run.
//
//   labelled images  label -> three lists of base names "<id>.jpg", labels in request
//                    order, names in the order of the label's identifiers; an image
//                    listed under several labels stands in each of their lists.
//   label index      a label's position in the labelled images, counted from 0.
//   ground truths    "<id>.jpg" -> label indexes of every listing, in request order (an
//                    identifier listed twice under one label gives that index twice).
//
// Identifiers and label names become file names and lines of labels.txt, so they are
// checked before anything is fetched: an identifier whose text form is not a plain file
// name, or a label name holding a line feed, is a WorkerError.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/json_text.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

inline constexpr std::int64_t kMaxImagesPerLabel = 134217727;  // 2^27 - 1

enum class Category { training, testing, validation };

// "training", "testing" or "validation".
const char* category_name(Category category);

// The path with everything from the first "_nohash_" on removed; images whose paths
// differ only after that marker always share a category.
std::string hash_key(const std::string& path);

// Where the path falls between 0 and 100 (both included): the SHA-1 digest of its hash
// key as a 160-bit number, modulo 2^27, scaled by 100 / (2^27 - 1).
double percentage_of(const std::string& path);

// validation below validation_percentage, testing below the sum, training otherwise.
Category category_for(double percentage, double testing_percentage, double validation_percentage);

struct LabelImages {
  std::string label;
  std::vector<std::string> training;
  std::vector<std::string> testing;
  std::vector<std::string> validation;

  std::vector<std::string>& in(Category category);
  const std::vector<std::string>& in(Category category) const;
};

using LabelledImages = std::vector<LabelImages>;  // in label order: position = label index

// Label name -> label index.
std::map<std::string, int> label_indexes(const LabelledImages& labelled_images);

// The request's `sets`: label names to lists of image identifiers, in the request's
// order. Identifiers are JSON integers or strings (host/request.h).
class ImageSets {
 public:
  // `sets` must be an object whose members are all lists (a WorkerError names what is
  // not), and must outlive the ImageSets.
  explicit ImageSets(const Json& sets);
  // (label, identifier list) pairs, as `for (const auto& [label, ids] : sets.items())`.
  auto items() const { return sets_.items(); }

 private:
  const Json& sets_;
};

// "<id>.jpg" -> label indexes, from `sets` numbered by labelled_images.
using GroundTruths = std::map<std::string, std::vector<int>>;
GroundTruths build_ground_truths(const LabelledImages& labelled_images, const ImageSets& sets);

// Refusals of names that cannot safely become a file name or a line of labels.txt.
void check_image_id(const Json& id);
void check_label_name(const std::string& label);

// How fetch_labelled_images reaches the outside world.
struct ImageFetching {
  // The image's URL below the request's baseUrl.
  std::function<std::string(const std::string& base_url, const Json& id)> image_url;
  // Called for every listing, before the image is fetched or found fetched already.
  std::function<void(const std::string& url)> announce;
  // Fetches the URL into the file; called once per distinct identifier.
  std::function<void(const std::string& url, const std::string& path)> fetch;
  // Called after the n-th listing whenever n is a multiple of 10, with the total
  // number of listings; the place to check for cancellation and report progress.
  std::function<void(std::int64_t n, std::int64_t total)> on_progress;
};

// Fetches every image of `sets` from below `base_url` into image_dir (created with
// parents when it is not a directory) and returns the split. Identifiers compare as JSON
// values: 17 and "17" are both fetched, into the same file 17.jpg. A label with fewer
// than 20 identifiers, or more than kMaxImagesPerLabel, is warned about in the console's
// log.
LabelledImages fetch_labelled_images(const std::string& base_url, const ImageSets& sets, const std::string& image_dir,
                                     double testing_percentage, double validation_percentage,
                                     const ImageFetching& fetching, Console& console);

}  // namespace mlworker::retrain
