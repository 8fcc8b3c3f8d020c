// The evaluation of the layer's output against the ground truth.
//
//   accuracy/correct_prediction/Round   prediction: the output rounded half to even, 0 or 1
//   accuracy/correct_prediction/Equal   prediction == ground truth, per cell
//   accuracy/accuracy/Mean              the share of (image, label) cells predicted right
//
// and the scalar summary accuracy at the root ("accuracy_1", its name taken by the scope).
#pragma once

#include "tf/name_scope.h"
#include "tf/summaries.h"

namespace mlworker::tf {

struct EvaluationStep {
  TF_Output accuracy;
  TF_Output prediction;
};

EvaluationStep add_evaluation(const NameScope& root, TF_Output result, TF_Output ground_truth, Summaries& summaries);

}  // namespace mlworker::tf
