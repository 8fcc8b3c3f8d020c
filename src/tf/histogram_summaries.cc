#include "tf/histogram_summaries.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tensorflow/c/kernels.h"
#include "tensorflow/c/tf_tstring.h"
#include "tf/library_status.h"
#include "tf/proto/summary.pb.h"

namespace mlworker::tf {
namespace {

// The library's default bucket limits: from 1e-12 up, each 1.1 times the one before, to
// the last below 1e20, then DBL_MAX; the same negated below zero, and zero between.
std::vector<double> library_limits() {
  std::vector<double> positive;
  for (double v = 1.0e-12; v < 1.0e20; v *= 1.1) positive.push_back(v);
  positive.push_back(DBL_MAX);
  std::vector<double> limits;
  limits.reserve(2 * positive.size() + 1);
  for (auto v = positive.rbegin(); v != positive.rend(); ++v) limits.push_back(-*v);
  limits.push_back(0.0);
  limits.insert(limits.end(), positive.begin(), positive.end());
  return limits;
}

// The library's bucket limits, and for every value of a float's top 16 bits the first
// limit above the lowest float with those bits.
class BucketTable {
 public:
  BucketTable() : limits_(library_limits()) {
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

// The kernel's state: the node's name, for its failures.
struct QuickHistogramSummary {
  std::string name;
};

void* create_kernel(TF_OpKernelConstruction* construction) {
  const TF_StringView name = TF_OpKernelConstruction_GetName(construction);
  return new QuickHistogramSummary{std::string(name.data, name.len)};
}

void delete_kernel(void* kernel) { delete static_cast<QuickHistogramSummary*>(kernel); }

void fail(TF_OpKernelContext* context, const std::string& message) {
  const LibraryStatus status;
  TF_SetStatus(status.get(), TF_INVALID_ARGUMENT, message.c_str());
  TF_OpKernelContext_Failure(context, status.get());
}

// The input `index`, or nothing after reporting the library's failure.
struct Input {
  TF_Tensor* tensor = nullptr;
  ~Input() {
    if (tensor != nullptr) TF_DeleteTensor(tensor);
  }
};

void compute(void* kernel, TF_OpKernelContext* context) {
  const std::string& name = static_cast<QuickHistogramSummary*>(kernel)->name;
  const LibraryStatus status;
  Input tags;
  Input values;
  TF_GetInput(context, 0, &tags.tensor, status.get());
  if (status.ok()) TF_GetInput(context, 1, &values.tensor, status.get());
  if (!status.ok()) return TF_OpKernelContext_Failure(context, status.get());
  if (TF_NumDims(tags.tensor) != 0) return fail(context, "tags must be scalar");

  const BucketTable& table = bucket_table();
  const std::vector<double>& limits = table.limits();
  std::vector<double> counts(limits.size(), 0.0);
  double min = limits.back();
  double max = -DBL_MAX;
  double num = 0;
  double sum = 0;
  double sum_squares = 0;
  const auto* data = static_cast<const float*>(TF_TensorData(values.tensor));
  const std::int64_t count = TF_TensorElementCount(values.tensor);
  for (std::int64_t i = 0; i < count; ++i) {
    const float value = data[i];
    if (std::isnan(value)) return fail(context, "Nan in summary histogram for: " + name);
    if (std::isinf(value)) return fail(context, "Infinity in Histogram for: " + name);
    counts[table.bucket(value)] += 1.0;
    const double v = value;
    if (min > v) min = v;
    if (max < v) max = v;
    num += 1;
    sum += v;
    sum_squares += v * v;
  }

  tfproto::Summary summary;
  tfproto::Summary::Value* entry = summary.add_value();
  const auto* tag = static_cast<const TF_TString*>(TF_TensorData(tags.tensor));
  entry->set_tag(TF_StringGetDataPointer(tag), TF_StringGetSize(tag));
  tfproto::HistogramProto* histogram = entry->mutable_histo();
  histogram->set_min(min);
  histogram->set_max(max);
  histogram->set_num(num);
  histogram->set_sum(sum);
  histogram->set_sum_squares(sum_squares);
  // A run of empty buckets is one bucket ending at the run's last limit.
  for (std::size_t i = 0; i < counts.size();) {
    double end = limits[i];
    const double bucket = counts[i++];
    if (bucket <= 0.0) {
      while (i < counts.size() && counts[i] <= 0.0) end = limits[i++];
    }
    histogram->add_bucket_limit(end);
    histogram->add_bucket(bucket);
  }

  Input output;
  output.tensor = TF_AllocateOutput(context, 0, TF_STRING, nullptr, 0, sizeof(TF_TString), status.get());
  if (!status.ok()) return TF_OpKernelContext_Failure(context, status.get());
  const std::string bytes = summary.SerializeAsString();
  TF_StringCopy(static_cast<TF_TString*>(TF_TensorData(output.tensor)), bytes.data(), bytes.size());
}

}  // namespace

void use_quick_histogram_summaries() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* off = std::getenv("MLWORKER_LIBRARY_HISTOGRAMS");
    if (off != nullptr && *off != '\0') return;
    TF_KernelBuilder* builder =
        TF_NewKernelBuilder("HistogramSummary", "CPU", &create_kernel, &compute, &delete_kernel);
    const LibraryStatus status;
    TF_KernelBuilder_TypeConstraint(builder, "T", TF_FLOAT, status.get());
    status.check("Cannot constrain the quick histogram kernel");
    TF_KernelBuilder_Priority(builder, 1);
    // The library takes the builder, whatever the outcome.
    TF_RegisterKernelBuilder("QuickHistogramSummary", builder, status.get());
    status.check("Cannot register the quick histogram kernel");
  });
}

}  // namespace mlworker::tf
