#include "label_image/classifier.h"

#include "common/sha256.h"

namespace mlworker::label_image {

Classifier::Classifier(tf::FrozenModel& graph, const ModelEnds& ends, const std::optional<std::string>& bottleneck,
                       const std::string& user_data_dir, std::optional<std::uint64_t> store_limit, Console& console)
    : graph_(graph), ends_(ends), preparation_(ends.input_height, ends.input_width, ends.input_mean, ends.input_std) {
  if (!store_limit || !bottleneck) return;
  cut_ = graph_.cut_between(ends_.input_op, *bottleneck, ends_.output_op);
  if (!cut_) return;
  const tf::Preparation preparation{ends_.input_width, ends_.input_height, 3,
                                    ends_.input_mean,  ends_.input_std,    tf::Scaling::divide};
  const std::optional<Sha256Digest> computation =
      graph_.cut_computation(*cut_, ends_.input_op, ends_.input_index, preparation);
  if (!computation) return;
  store_ = bottlenecks::BottleneckStore::open(user_data_dir, *computation, cut_->value_count, *store_limit, console);
}

std::vector<float> Classifier::confidences(const std::string& image_bytes) {
  if (!store_) {
    return graph_.run(preparation_.prepare(image_bytes), ends_.input_op, ends_.input_index, ends_.output_op);
  }
  const Sha256Digest image = sha256(image_bytes);
  if (std::optional<std::vector<float>> kept = store_->find(image)) {
    return graph_.run_from(*cut_, *kept, ends_.output_op);
  }
  auto [output, values] =
      graph_.run_through(preparation_.prepare(image_bytes), ends_.input_op, ends_.input_index, *cut_, ends_.output_op);
  store_->keep(image, values);
  return output;
}

}  // namespace mlworker::label_image
