#include "tf/summaries.h"

#include <numeric>

#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/cc/ops/logging_ops.h"
#include "tensorflow/cc/ops/math_ops.h"

namespace mlworker::tf {
namespace ops = tensorflow::ops;
using tensorflow::Output;

Output all_axes(const NameScope& where, int rank) {
  tensorflow::Tensor axes(tensorflow::DT_INT32, tensorflow::TensorShape({rank}));
  std::iota(axes.flat<int>().data(), axes.flat<int>().data() + rank, 0);
  return ops::Const(where.op("Const"), tensorflow::Input::Initializer(axes));
}

void Summaries::scalar(const NameScope& where, const std::string& name, const Output& value) {
  const NameScope summary = where.scope(name);
  summaries_.push_back(ops::ScalarSummary(summary.self(), ops::Const(summary.op("tags"), summary.name()), value));
}

void Summaries::histogram(const NameScope& where, const std::string& name, const Output& values) {
  const NameScope summary = where.scope(name);
  summaries_.push_back(ops::HistogramSummary(summary.self(), ops::Const(summary.op("tag"), summary.name()), values));
}

void Summaries::variable(const NameScope& where, const Output& variable, int rank) {
  const NameScope scope = where.scope("summaries");
  const Output mean = ops::Mean(scope.op("Mean"), variable, all_axes(scope, rank));
  scalar(scope, "mean", mean);

  const NameScope stddev_scope = scope.scope("stddev");
  const Output deviation = ops::Sub(stddev_scope.op("sub"), variable, mean);
  const Output squared = ops::Square(stddev_scope.op("Square"), deviation);
  const Output variance = ops::Mean(stddev_scope.op("Mean"), squared, all_axes(stddev_scope, rank));
  scalar(scope, "stddev", ops::Sqrt(stddev_scope.op("Sqrt"), variance));

  scalar(scope, "max", ops::Max(scope.op("Max"), variable, all_axes(scope, rank)));
  scalar(scope, "min", ops::Min(scope.op("Min"), variable, all_axes(scope, rank)));
  histogram(scope, "histogram", variable);
}

Output Summaries::merge(const NameScope& root) const {
  return ops::MergeSummary(root.scope("Merge").op("MergeSummary"), summaries_);
}

}  // namespace mlworker::tf
