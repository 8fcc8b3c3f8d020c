// The summaries of the training graph, kept in the order they are added and merged
// into one operation at the end.
//
// A summary named n in scope s is a node with the unique form of "s/n", and its tag is
// that same full name, as the 1.x line wrote them: a scalar "cross_entropy" at the root
// after the scope cross_entropy is tagged "cross_entropy_1", and the scalar "mean" of a
// variable summary, whose scope already holds the reduction node "Mean", is tagged
// ".../summaries/mean_1" (names are compared without regard to case; see GraphNames).
#pragma once

#include <string>
#include <vector>

#include "tf/name_scope.h"

namespace mlworker::tf {

class Summaries {
 public:
  void scalar(const NameScope& where, const std::string& name, TF_Output value);
  void histogram(const NameScope& where, const std::string& name, TF_Output values);

  // In a scope "summaries" below `where`: scalars mean, stddev (computed in a nested
  // scope "stddev" as the square root of the mean squared difference from the mean),
  // max and min, and a histogram of the values. `rank` is the variable's rank.
  void variable(const NameScope& where, TF_Output variable, int rank);

  // One MergeSummary of everything added so far, "Merge/MergeSummary".
  TF_Output merge(const NameScope& root) const;

 private:
  std::vector<TF_Output> summaries_;
};

// Every axis of a value of rank `rank`, the Const "Const" in `where`, for reducing the
// value to a scalar.
TF_Output all_axes(const NameScope& where, int rank);

}  // namespace mlworker::tf
