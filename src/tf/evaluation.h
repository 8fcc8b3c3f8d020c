// The evaluation of the layer's output against the ground truth.
//
//   accuracy/correct_prediction/Round   prediction: the output rounded half to even, 0 or 1
//   accuracy/correct_prediction/Equal   prediction == ground truth, per cell
//   accuracy/accuracy/Mean              the share of (image, label) cells predicted right
//
// and the scalar summary accuracy at the root ("accuracy_1", its name taken by the scope).
#pragma once

#include "tensorflow/cc/framework/ops.h"
#include "tf/name_scope.h"
#include "tf/summaries.h"

namespace mlworker::tf {

struct EvaluationStep {
  tensorflow::Output accuracy;
  tensorflow::Output prediction;
};

EvaluationStep add_evaluation(const NameScope& root, const tensorflow::Output& result,
                              const tensorflow::Output& ground_truth, Summaries& summaries);

}  // namespace mlworker::tf
