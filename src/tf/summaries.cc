#include "tf/summaries.h"

#include <cstdint>
#include <numeric>

namespace mlworker::tf {

TF_Output all_axes(const NameScope& where, int rank) {
  std::vector<std::int32_t> axes(static_cast<std::size_t>(rank));
  std::iota(axes.begin(), axes.end(), 0);
  return where.int_constant("Const", axes);
}

void Summaries::scalar(const NameScope& where, const std::string& name, TF_Output value) {
  const NameScope summary = where.scope(name);
  const TF_Output tags = summary.constant("tags", Tensor::of_string(summary.name()));
  summaries_.push_back(summary.add_self("ScalarSummary").input(tags).input(value).finish_output());
}

void Summaries::histogram(const NameScope& where, const std::string& name, TF_Output values) {
  const NameScope summary = where.scope(name);
  const TF_Output tag = summary.constant("tag", Tensor::of_string(summary.name()));
  summaries_.push_back(summary.add_self("HistogramSummary").input(tag).input(values).finish_output());
}

void Summaries::variable(const NameScope& where, TF_Output variable, int rank) {
  const NameScope scope = where.scope("summaries");
  const TF_Output mean = scope.reduce("Mean", "Mean", variable, all_axes(scope, rank));
  scalar(scope, "mean", mean);

  const NameScope stddev_scope = scope.scope("stddev");
  const TF_Output deviation = stddev_scope.binary("Sub", "sub", variable, mean);
  const TF_Output squared = stddev_scope.unary("Square", "Square", deviation);
  const TF_Output variance = stddev_scope.reduce("Mean", "Mean", squared, all_axes(stddev_scope, rank));
  scalar(scope, "stddev", stddev_scope.unary("Sqrt", "Sqrt", variance));

  scalar(scope, "max", scope.reduce("Max", "Max", variable, all_axes(scope, rank)));
  scalar(scope, "min", scope.reduce("Min", "Min", variable, all_axes(scope, rank)));
  histogram(scope, "histogram", variable);
}

TF_Output Summaries::merge(const NameScope& root) const {
  return root.scope("Merge").add("MergeSummary", "MergeSummary").inputs(summaries_).finish_output();
}

}  // namespace mlworker::tf
