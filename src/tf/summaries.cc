#include "tf/summaries.h"

#include <cstdint>
#include <numeric>

namespace mlworker::tf {

TF_Output all_axes(const NameScope& where, int rank) {
  std::vector<std::int32_t> axes(static_cast<std::size_t>(rank));
  std::iota(axes.begin(), axes.end(), 0);
  return where.int_constant("Const", axes);
}

TF_Output reduce(const NameScope& where, const char* type, const std::string& name, TF_Output values, TF_Output axes) {
  return where.add(type, name).input(values).input(axes).finish_output();
}

TF_Output binary(const NameScope& where, const char* type, const std::string& name, TF_Output x, TF_Output y) {
  return where.add(type, name).input(x).input(y).finish_output();
}

TF_Output unary(const NameScope& where, const char* type, const std::string& name, TF_Output x) {
  return where.add(type, name).input(x).finish_output();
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
  const TF_Output mean = reduce(scope, "Mean", "Mean", variable, all_axes(scope, rank));
  scalar(scope, "mean", mean);

  const NameScope stddev_scope = scope.scope("stddev");
  const TF_Output deviation = binary(stddev_scope, "Sub", "sub", variable, mean);
  const TF_Output squared = unary(stddev_scope, "Square", "Square", deviation);
  const TF_Output variance = reduce(stddev_scope, "Mean", "Mean", squared, all_axes(stddev_scope, rank));
  scalar(scope, "stddev", unary(stddev_scope, "Sqrt", "Sqrt", variance));

  scalar(scope, "max", reduce(scope, "Max", "Max", variable, all_axes(scope, rank)));
  scalar(scope, "min", reduce(scope, "Min", "Min", variable, all_axes(scope, rank)));
  histogram(scope, "histogram", variable);
}

TF_Output Summaries::merge(const NameScope& root) const {
  return root.scope("Merge").add("MergeSummary", "MergeSummary").inputs(summaries_).finish_output();
}

}  // namespace mlworker::tf
