#include "label_image/classifier.h"

#include <tuple>
#include <utility>

#include "common/sha256.h"

namespace mlworker::label_image {

Classifier::Classifier(tf::FrozenModel& graph, const ModelEnds& ends, const tf::ImagePreparation& preparation,
                       const std::optional<std::string>& bottleneck, const std::string& user_data_dir,
                       std::optional<std::uint64_t> store_limit, Console& console)
    : graph_(graph), ends_(ends), preparer_(preparation) {
  if (!store_limit || !bottleneck) return;
  cut_ = graph_.cut_between(ends_.input_op, *bottleneck, ends_.output_op);
  if (!cut_) return;
  const std::optional<Sha256Digest> computation =
      graph_.cut_computation(*cut_, ends_.input_op, ends_.input_index, preparation);
  if (!computation) return;
  store_ = bottlenecks::BottleneckStore::open(user_data_dir, *computation, cut_->value_count, *store_limit, console);
}

ImageRun Classifier::run_ahead(const std::string& image_bytes) {
  ImageRun run;
  if (store_) {
    run.image = sha256(image_bytes);
    if (store_->may_hold(run.image)) return run;
  }
  return computed(image_bytes, std::move(run));
}

ImageRun Classifier::computed(const std::string& image_bytes, ImageRun run) {
  run.computed = true;
  try {
    tf::FloatTensor prepared = preparer_.prepare(image_bytes);
    if (store_) {
      std::tie(run.output, run.cut_values) =
          graph_.run_through(prepared, ends_.input_op, ends_.input_index, *cut_, ends_.output_op);
    } else {
      run.output = graph_.run(prepared, ends_.input_op, ends_.input_index, ends_.output_op);
    }
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    run.failure = std::current_exception();
  }
  return run;
}

std::vector<float> Classifier::confidences(const std::string& image_bytes, ImageRun run) {
  if (store_) {
    if (std::optional<std::vector<float>> kept = store_->find(run.image)) {
      return graph_.run_from(*cut_, *kept, ends_.output_op);
    }
    // The entry the run ahead left to the store was not whole after all.
    if (!run.computed) run = computed(image_bytes, std::move(run));
  }
  if (run.failure) std::rethrow_exception(run.failure);
  if (store_) store_->keep(run.image, run.cut_values);
  return std::move(run.output);
}

}  // namespace mlworker::label_image
