#include "tf/evaluation.h"

namespace mlworker::tf {

EvaluationStep add_evaluation(const NameScope& root, TF_Output result, TF_Output ground_truth, Summaries& summaries) {
  EvaluationStep step;
  const NameScope scope = root.scope("accuracy");
  const NameScope correct_scope = scope.scope("correct_prediction");
  step.prediction = correct_scope.unary("Round", "Round", result);
  const TF_Output correct = correct_scope.binary("Equal", "Equal", step.prediction, ground_truth);
  const NameScope accuracy_scope = scope.scope("accuracy");
  const TF_Output axes = accuracy_scope.int_constant("Const", {0, 1});
  const TF_Output as_float =
      accuracy_scope.add("Cast", "Cast").input(correct).type_attr("DstT", TF_FLOAT).finish_output();
  step.accuracy = accuracy_scope.reduce("Mean", "Mean", as_float, axes);
  summaries.scalar(root, "accuracy", step.accuracy);
  return step;
}

}  // namespace mlworker::tf
