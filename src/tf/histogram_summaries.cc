#include "tf/histogram_summaries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/summary.pb.h"
#include "tensorflow/core/framework/tensor.h"
#include "xla/tsl/lib/histogram/histogram.h"

namespace mlworker::tf {
namespace {

// The library's default bucket limits, and for every value of a float's top 16 bits the
// first limit above the lowest float with those bits.
class BucketTable {
 public:
  BucketTable() {
    const tsl::histogram::Histogram library;
    tensorflow::HistogramProto every_bucket;
    library.EncodeToProto(&every_bucket, /*preserve_zero_buckets=*/true);
    limits_.assign(every_bucket.bucket_limit().begin(), every_bucket.bucket_limit().end());
    first_above_.resize(std::size_t{1} << 16);
    for (std::uint32_t top = 0; top < (std::uint32_t{1} << 16); ++top) {
      const float a = float_of(top << 16);
      const float b = float_of((top << 16) | 0xFFFFu);
      // A range of NaNs alone is never looked up; a range that holds an infinity is
      // only looked up for its finite values, below the infinity in either direction.
      const float lowest = std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
      const auto above = std::upper_bound(limits_.begin(), limits_.end(), static_cast<double>(lowest));
      const std::size_t index = std::isnan(lowest) ? 0 : static_cast<std::size_t>(above - limits_.begin());
      first_above_[top] = static_cast<std::uint16_t>(std::min(index, limits_.size() - 1));
    }
  }

  const std::vector<double>& limits() const { return limits_; }

  // The index of the first limit above `value`, a finite float: a lower bound from the
  // table, then up past every limit at or below the value (the last limit is DBL_MAX).
  std::size_t bucket(float value) const {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::size_t index = first_above_[bits >> 16];
    const double v = value;
    while (limits_[index] <= v) ++index;
    return index;
  }

 private:
  static float float_of(std::uint32_t bits) {
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

  std::vector<double> limits_;
  std::vector<std::uint16_t> first_above_;
};

const BucketTable& bucket_table() {
  static const BucketTable table;
  return table;
}

class QuickHistogramSummary : public tensorflow::OpKernel {
 public:
  explicit QuickHistogramSummary(tensorflow::OpKernelConstruction* context)
      : OpKernel(context), table_(bucket_table()) {}

  void Compute(tensorflow::OpKernelContext* context) override {
    const tensorflow::Tensor& tags = context->input(0);
    const tensorflow::Tensor& values = context->input(1);
    OP_REQUIRES(context, tags.dims() == 0, absl::InvalidArgumentError("tags must be scalar"));

    const std::vector<double>& limits = table_.limits();
    std::vector<double> counts(limits.size(), 0.0);
    double min = limits.back();
    double max = -DBL_MAX;
    double num = 0;
    double sum = 0;
    double sum_squares = 0;
    const auto flat = values.flat<float>();
    for (Eigen::Index i = 0; i < flat.size(); ++i) {
      const float value = flat(i);
      OP_REQUIRES(context, !std::isnan(value), absl::InvalidArgumentError("Nan in summary histogram for: " + name()));
      OP_REQUIRES(context, !std::isinf(value), absl::InvalidArgumentError("Infinity in Histogram for: " + name()));
      counts[table_.bucket(value)] += 1.0;
      const double v = value;
      if (min > v) min = v;
      if (max < v) max = v;
      num += 1;
      sum += v;
      sum_squares += v * v;
    }

    tensorflow::Summary summary;
    tensorflow::Summary::Value* entry = summary.add_value();
    const tensorflow::tstring& tag = tags.scalar<tensorflow::tstring>()();
    entry->set_tag(tag.data(), tag.size());
    tensorflow::HistogramProto* histogram = entry->mutable_histo();
    histogram->set_min(min);
    histogram->set_max(max);
    histogram->set_num(num);
    histogram->set_sum(sum);
    histogram->set_sum_squares(sum_squares);
    // A run of empty buckets is one bucket ending at the run's last limit.
    for (std::size_t i = 0; i < counts.size();) {
      double end = limits[i];
      const double count = counts[i++];
      if (count <= 0.0) {
        while (i < counts.size() && counts[i] <= 0.0) end = limits[i++];
      }
      histogram->add_bucket_limit(end);
      histogram->add_bucket(count);
    }

    tensorflow::Tensor* output = nullptr;
    OP_REQUIRES_OK(context, context->allocate_output(0, tensorflow::TensorShape({}), &output));
    output->scalar<tensorflow::tstring>()() = summary.SerializeAsString();
  }

 private:
  const BucketTable& table_;
};

}  // namespace

void use_quick_histogram_summaries() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* off = std::getenv("MLWORKER_LIBRARY_HISTOGRAMS");
    if (off != nullptr && *off != '\0') return;
    static const tensorflow::kernel_factory::OpKernelRegistrar registrar(
        tensorflow::KernelDefBuilder("HistogramSummary")
            .Device(tensorflow::DEVICE_CPU)
            .TypeConstraint<float>("T")
            .Priority(1)
            .Build(),
        "QuickHistogramSummary", [](tensorflow::OpKernelConstruction* context) -> tensorflow::OpKernel* {
          return new QuickHistogramSummary(context);
        });
  });
}

}  // namespace mlworker::tf
