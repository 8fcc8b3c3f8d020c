/*
 * Fetches the images that a request lists under its labels and sorts their file names into three
 * categories. fetch_labelled_images walks the sets twice: the first pass checks names and counts
 * listings, the second warns, fetches and sorts. A file's category follows from its path by way of
 * hash_key, percentage_of and category_for. build_ground_truths takes the positions in that result
 * as label numbers, so its sets must not name a label that the result lacks.
 */
#include "retrain/image_sets.h"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "common/console.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/json_members.h"
#include "common/sha1.h"
#include "host/request.h"

namespace mlworker::retrain {
namespace {

// Used for the split and for the ground truths alike, so the names in both match.
std::string image_file_name(const Json& id) { return image_id_text(id) + ".jpg"; }

}  // namespace

const char* category_name(Category category) {
  switch (category) {
    case Category::training: return "training";
    case Category::testing: return "testing";
    case Category::validation: return "validation";
  }
  return "";
}

// Without the marker, find gives npos and substr returns the whole path. A marker in a directory
// name cuts there too, so "a/w_nohash_x/images/17.jpg" becomes "a/w" and all images in that
// directory share one key.
std::string hash_key(const std::string& path) { return path.substr(0, path.find("_nohash_")); }

double percentage_of(const std::string& path) {
  const auto digest = sha1(hash_key(path));
  // The digest read as one big-endian number, modulo 2^27: its last 27 bits.
  const std::uint32_t last_word = (std::uint32_t{digest[16]} << 24) | (std::uint32_t{digest[17]} << 16) |
                                  (std::uint32_t{digest[18]} << 8) | std::uint32_t{digest[19]};
  // The last four bytes are enough because 2^27 divides 2^32. A digest ending in 62903a36 leaves
  // 02903a36, which is 43006518 and scales to about 32.04.
  const std::uint32_t remainder = last_word & ((std::uint32_t{1} << 27) - 1);
  return static_cast<double>(remainder) * (100.0 / static_cast<double>(kMaxImagesPerLabel));
}

// Both comparisons are strict. With 10 and 10, a percentage of 10 is testing and 20 is training. A
// sum above 100, such as 60 and 60, leaves nothing for training.
Category category_for(double percentage, double testing_percentage, double validation_percentage) {
  if (percentage < validation_percentage) return Category::validation;
  if (percentage < testing_percentage + validation_percentage) return Category::testing;
  return Category::training;
}

std::vector<std::string>& LabelImages::in(Category category) {
  switch (category) {
    case Category::testing: return testing;
    case Category::validation: return validation;
    default: return training;
  }
}

// The cast is sound because the other overload only picks a list and changes nothing.
const std::vector<std::string>& LabelImages::in(Category category) const {
  return const_cast<LabelImages*>(this)->in(category);
}

// emplace keeps the first entry, so a label that occurs twice would have its lower index.
std::map<std::string, int> label_indexes(const LabelledImages& labelled_images) {
  std::map<std::string, int> indexes;
  for (size_t i = 0; i < labelled_images.size(); ++i) indexes.emplace(labelled_images[i].label, static_cast<int>(i));
  return indexes;
}

// Checking every member here lets the loops over items() treat each one as a list.
ImageSets::ImageSets(const Json& sets) : sets_(sets) {
  if (!sets.is_object()) {
    throw wrong_type("The request's member 'sets'", "be an object of label names to identifier lists", sets);
  }
  for (const auto& [label, ids] : sets.items()) {
    if (!ids.is_array()) {
      throw wrong_type(fmt::format("The set '{}' of the request", label), "be a list of image identifiers", ids);
    }
  }
}

GroundTruths build_ground_truths(const LabelledImages& labelled_images, const ImageSets& sets) {
  const std::map<std::string, int> indexes = label_indexes(labelled_images);
  GroundTruths truths;
  for (const auto& [label, ids] : sets.items()) {
    const auto index = indexes.find(label);
    if (index == indexes.end()) throw WorkerError("The label '" + label + "' has no image lists");
    for (const Json& id : ids) truths[image_file_name(id)].push_back(index->second);
  }
  return truths;
}

// The message quotes the JSON form, so an empty text or a NUL stays visible.
void check_image_id(const Json& id) {
  const std::string text = image_id_text(id);
  if (!is_plain_file_name(text)) {
    throw WorkerError("Image identifier " + to_json_text(id) +
                      " cannot name a file: it must not be empty, '.' or '..', nor hold '/' or NUL");
  }
}

void check_label_name(const std::string& label) {
  if (label.find('\n') != std::string::npos) {
    throw WorkerError("Label name " + to_json_text(Json(label)) +
                      " holds a line feed and cannot stand on one line of labels.txt");
  }
}

LabelledImages fetch_labelled_images(const std::string& base_url, const ImageSets& sets, const std::string& image_dir,
                                     double testing_percentage, double validation_percentage,
                                     const ImageFetching& fetching, Console& console) {
  // This pass finishes before any directory is made or image fetched, so a bad name in the last
  // label leaves nothing behind. The total is needed by the first progress call.
  std::int64_t total = 0;
  for (const auto& [label, ids] : sets.items()) {
    check_label_name(label);
    for (const Json& id : ids) check_image_id(id);
    total += static_cast<std::int64_t>(ids.size());
  }

  LabelledImages labelled_images;
  std::unordered_set<std::string> fetched;
  std::int64_t n = 0;
  for (const auto& [label, ids] : sets.items()) {
    if (ids.size() < 20) {
      console.warning(fmt::format("WARNING: {} has less than 20 images, which may cause issues.", label));
    } else if (ids.size() > static_cast<size_t>(kMaxImagesPerLabel)) {
      console.warning(fmt::format("WARNING: {} has more than {} images. Some images will never be selected.", label,
                                  kMaxImagesPerLabel));
    }
    // An empty label still creates the directory; a request without labels does not.
    ensure_dir_exists(image_dir);

    LabelImages lists{label, {}, {}, {}};
    for (const Json& id : ids) {
      const std::string url = fetching.image_url(base_url, id);
      const std::string base_name = image_file_name(id);
      const std::string path = path_join(image_dir, base_name);
      fetching.announce(url);
      // insert reports true only for a new key. The announcement stands outside this test, so
      // repeats are announced as well.
      if (fetched.insert(image_id_key(id)).second) fetching.fetch(url, path);

      // The image directory is part of the hashed path, so another directory can give another
      // split.
      const Category category = category_for(percentage_of(path), testing_percentage, validation_percentage);
      lists.in(category).push_back(base_name);

      // Counts listings, not fetches, across all labels: 25 listings give calls at 10 and 20 and
      // none at the end.
      ++n;
      if (n % 10 == 0) fetching.on_progress(n, total);
    }
    labelled_images.push_back(std::move(lists));
  }
  return labelled_images;
}

}  // namespace mlworker::retrain
