#include "tf/evaluation.h"

#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/cc/ops/math_ops.h"

namespace mlworker::tf {
namespace ops = tensorflow::ops;

EvaluationStep add_evaluation(const NameScope& root, const tensorflow::Output& result,
                              const tensorflow::Output& ground_truth, Summaries& summaries) {
  EvaluationStep step;
  const NameScope scope = root.scope("accuracy");
  const NameScope correct_scope = scope.scope("correct_prediction");
  step.prediction = ops::Round(correct_scope.op("Round"), result);
  const tensorflow::Output correct = ops::Equal(correct_scope.op("Equal"), step.prediction, ground_truth);
  const NameScope accuracy_scope = scope.scope("accuracy");
  step.accuracy =
      ops::Mean(accuracy_scope.op("Mean"), ops::Cast(accuracy_scope.op("Cast"), correct, tensorflow::DT_FLOAT),
                ops::Const(accuracy_scope.op("Const"), {0, 1}));
  summaries.scalar(root, "accuracy", step.accuracy);
  return step;
}

}  // namespace mlworker::tf
