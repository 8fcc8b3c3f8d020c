#include "label_image/image_queue.h"

#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/image_header.h"
#include "common/images_in_flight.h"
#include "common/random_id.h"
#include "host/http_client.h"
#include "host/image_download.h"
#include "host/request.h"

namespace mlworker::label_image {
namespace {

// Thrown into a download ahead to end it when the queue ends.
struct DownloadStopped {};

}  // namespace

// What was done for an image before its turn.
struct ImageQueue::Fetched {
  std::string url;
  std::string path;
  std::exception_ptr failure;  // of the download, the read or the size check
  std::string bytes;           // when read
  bool read = false;
  std::optional<ImageRun> run;  // when run ahead
};

ImageQueue::ImageQueue(const Json& images, std::size_t in_flight, Classifier& classifier, Console& console,
                       const std::string& base_url, const std::string& work_dir, const TransferLimits& limits)
    : images_(images), classifier_(classifier), console_(console), base_url_(base_url), work_dir_(work_dir) {
  in_flight = std::max<std::size_t>(in_flight, 1);
  for (std::size_t i = 0; i < in_flight; ++i) http_.push_back(std::make_unique<HttpClient>(limits));
  in_flight_ = std::make_unique<InFlight<Fetched>>(
      images.size(), in_flight, [this](std::size_t index, std::size_t worker) { return fetch(index, worker); },
      [](Fetched& ahead) { ::unlink(ahead.path.c_str()); });
}

ImageQueue::~ImageQueue() = default;

ImageQueue::Fetched ImageQueue::fetch(std::size_t index, std::size_t worker) {
  Fetched fetched;
  const Json& id = images_[index];
  fetched.url = image_url(base_url_, id);
  fetched.path = path_join(work_dir_, random_uuid_hex() + ".jpg");
  const bool ahead = in_flight_->depth() > 1;
  try {
    download(index, worker, fetched, ahead);
    if (in_flight_->stopping() || (ahead && file_size(fetched.path) > kAheadImageBytes)) return fetched;
    fetched.bytes = read_file_bytes(fetched.path);
    fetched.read = true;
    check_image_size(fetched.bytes, image_id_text(id));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    fetched.failure = std::current_exception();
    return fetched;
  }
  if (ahead && decodes_ahead(fetched.bytes)) fetched.run = classifier_.run_ahead(fetched.bytes);
  return fetched;
}

void ImageQueue::download(std::size_t index, std::size_t worker, const Fetched& fetched, bool ahead) {
  {
    std::unique_lock<std::mutex> lock(download_mutex_);
    download_done_.wait(lock, [&] { return next_download_ == index; });
  }
  // Whichever way this download ends, the next one may go.
  struct Next {
    ImageQueue& queue;
    ~Next() {
      {
        std::lock_guard<std::mutex> lock(queue.download_mutex_);
        ++queue.next_download_;
      }
      queue.download_done_.notify_all();
    }
  } next{*this};
  if (in_flight_->stopping()) return;
  // One image at a time announces its URL before the request, also when it fails; ahead,
  // the announcement waits for the image's turn.
  if (!ahead) announce_image_url(console_, fetched.url);
  // Asked also while the host sends nothing, so that a stalled download ahead never holds
  // up the end of a job that failed or was cancelled.
  fetch_image(*http_[worker], fetched.url, fetched.path, kMaxImageBodyBytes, [this] {
    if (in_flight_->stopping()) throw DownloadStopped{};
  });
}

LabelledImage ImageQueue::take(std::size_t index) {
  Fetched fetched = in_flight_->take(index);
  if (in_flight_->depth() > 1) announce_image_url(console_, fetched.url);
  if (fetched.failure) std::rethrow_exception(fetched.failure);
  const std::string id_text = image_id_text(images_[index]);
  if (!fetched.read) {
    fetched.bytes = read_file_bytes(fetched.path);
    check_image_size(fetched.bytes, id_text);
  }
  LabelledImage image;
  image.path = std::move(fetched.path);
  try {
    image.confidences = fetched.run ? classifier_.confidences(fetched.bytes, std::move(*fetched.run))
                                    : classifier_.confidences(fetched.bytes);
  } catch (const std::exception& e) {
    // TensorFlow's texts do not say which of the job's images they are about.
    throw WorkerError(fmt::format("Cannot label image {} ({}): {}", id_text, image.path, e.what()));
  }
  return image;
}

}  // namespace mlworker::label_image
