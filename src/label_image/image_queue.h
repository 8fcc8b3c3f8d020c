// The labelling job's images in flight: downloaded into work_dir, read and run through
// the model on worker threads ahead of their turn (common/in_flight.h), and met by the
// job in the list's order exactly as if it fetched, labelled and deleted them one by one.
//
//   turn      take(i) writes the image's URL to the console's output, however early it
//             was fetched, then throws the image's own failure (download, reading, the
//             size check, the model's run: in that order, as one image at a time would)
//             or gives its file and the model's output. The store is met at the turn
//             (label_image/classifier.h).
//   ahead     at most `in_flight` images are downloaded and not yet deleted: the one at
//             its turn and in_flight - 1 after it, whose requests reach the host before
//             their reports. The downloads themselves go one after another in the list's
//             order, so the host receives its requests in the order of one image at a
//             time; reading and the model's runs overlap. Images past kAheadImageBytes or kAheadImagePixels
//             (common/images_in_flight.h) are only downloaded ahead, and read and run at
//             their turn. A depth of 1 does everything at the turn.
//   ending    the destructor stops downloads in progress and deletes every file fetched
//             ahead and not taken; a taken image's file is the job's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/in_flight.h"
#include "common/json_text.h"
#include "label_image/classifier.h"

namespace mlworker {
class Console;
class HttpClient;
struct TransferLimits;
}  // namespace mlworker

namespace mlworker::label_image {

// An image at its turn.
struct LabelledImage {
  std::string path;  // its download in work_dir
  std::vector<float> confidences;
};

class ImageQueue {
 public:
  // `images`, `classifier` and `console` must remain live while the queue is in use.
  ImageQueue(const Json& images, std::size_t in_flight, Classifier& classifier, Console& console,
             const std::string& base_url, const std::string& work_dir, const TransferLimits& limits);
  ~ImageQueue();

  // The image at position `index` of the list, taken in order.
  LabelledImage take(std::size_t index);

 private:
  struct Fetched;
  Fetched fetch(std::size_t index, std::size_t worker);
  // The image's download, after the one before it.
  void download(std::size_t index, std::size_t worker, const Fetched& fetched, bool ahead);

  const Json& images_;
  Classifier& classifier_;
  Console& console_;
  std::string base_url_;
  std::string work_dir_;
  std::vector<std::unique_ptr<HttpClient>> http_;  // one a worker
  std::mutex download_mutex_;
  std::condition_variable download_done_;
  std::size_t next_download_ = 0;  // the image whose download goes next
  std::unique_ptr<InFlight<Fetched>> in_flight_;
};

}  // namespace mlworker::label_image
