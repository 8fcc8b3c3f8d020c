// The trainable layer on the bottleneck, its loss and its training step.
//
//   input/BottleneckInputPlaceholder   PlaceholderWithDefault of the bottleneck, float [?, B]
//   input/GroundTruthInput             Placeholder, float [?, C]
//   final_training_ops/weights/final_weights   VariableV2 [B, C] (read through .../read),
//                                      from a truncated normal with standard deviation 0.001
//   final_training_ops/biases/final_biases     VariableV2 [C], zeros
//   final_training_ops/Wx_plus_b/add   logits = MatMul(input, weights) + biases
//   <final_tensor_name>                Sigmoid of the logits, at the root
//   cross_entropy/Mean                 the loss: the mean over all batch x label cells of
//                                      max(x, 0) - x z + log1p(exp(-|x|)), x the logits, z the
//                                      ground truth, in scope cross_entropy/logistic_loss
//   train/GradientDescent              the training step: ApplyGradientDescent on the weights and
//                                      the biases only, gradients below train/gradients (the
//                                      library's, TF_AddGradients)
//
// Every scope name is made unique in the graph ("input_1" on Mobilenet, whose input node
// is "input"); the output's name is not, and a name already taken is a WorkerError.
// Summaries, in this order: variable summaries of the weights and of the biases, the
// histogram pre_activations in Wx_plus_b, and at the root the histogram activations and
// the scalar cross_entropy.
//
// With quantize_layer the layer trains on fake-quantised values, each quantised in a
// scope MovingAvgQuantize of its own below the scope named:
//
//   final_training_ops/weights    the weights' read; ranges from -6 and 6, decay 0.999
//   final_training_ops/biases     the biases' read; ranges from -6 and 6, decay 0.999
//   final_training_ops/Wx_plus_b  the logits, MatMul(input, quantised weights) + quantised
//                                 biases; ranges from -32 and 32, decay 0.5
//
// and in each, for a tensor x:
//
//   MovingAvgQuantize/min, /max      VariableV2 [], the range, at its initial value until
//                                    the first update; read only through AssignMinEma/Assign
//                                    and AssignMaxEma/Assign
//   MovingAvgQuantize/BatchMin       reduce_min(x), then Minimum: min(0, that)
//   MovingAvgQuantize/BatchMax       reduce_max(x), then Maximum: max(0, that), so that
//                                    zero stays representable
//   MovingAvgQuantize/AssignMinEma/  the zero-debiased moving average of the batch minima
//                                    (AssignMaxEma/ the same for the maxima):
//       biased                       VariableV2 [], 0, the accumulator, read by sub
//       local_step                   VariableV2 [], 0, the number of updates t
//       AssignSub                    biased <- biased - (biased - batch) x (1 - decay), which
//                                    waits for sub through its input
//       AssignAdd                    t <- t + 1
//       Assign                       min <- biased / (1 - decay^t)
//   MovingAvgQuantize/FakeQuantWithMinMaxVars   x quantised to 8 bits, not narrow, between
//                                    the outputs of the two Assigns
//   MovingAvgQuantize/one, /decay, /one_minus_decay   the constants both averages share
//
// All float; 1 - decay is taken from the float decay, so that the first update sets the
// range to that batch's range (to the rounding of one product and one quotient). The
// update is on the data path: every run that computes the logits updates all three
// ranges once and quantises with the updated ones. <final_tensor_name>, the loss and
// pre_activations read the quantised logits; gradient descent still trains only the
// weights and the biases, the quantisation passing the gradient of its input where it
// lies within the range (FakeQuantWithMinMaxVarsGradient) and none to the range. The
// library has no gradient of its own for the quantisation, so the gradients are taken in
// two steps around the quantisations: the library's from the loss to the quantised
// logits (below train/gradients), then, through the logits' quantisation gradient, from
// the logits' sum to the quantised weights and biases (below train/gradients_1, a scope
// of its own for each of the library's calls), then through theirs; the three
// FakeQuantWithMinMaxVarsGradient nodes are train/gradients/FakeQuantWithMinMaxVarsGradient,
// _1 (the biases') and _2 (the weights'), made in the order the library's own walk back
// from the loss would, so the values are those of one walk. The summaries of the weights
// are the variable summaries of the quantised weights, then those of the weights (in
// summaries_1); the same for the biases.
#pragma once

#include <vector>

#include "tf/graph_parts.h"
#include "tf/name_scope.h"
#include "tf/summaries.h"

namespace mlworker::tf {

// One fake quantisation's range as a run moves it: the range of the values of this run
// (widened to hold 0), and the range they are quantised on, which the moving averages
// give once they took that in. Feeding `min` and `max` quantises on a range held fixed
// and leaves the averages as they are; feeding `batch_min` and `batch_max` while
// fetching `min` and `max` moves the averages by a range the caller chose.
struct QuantizationRange {
  TF_Output batch_min;  // MovingAvgQuantize/Minimum
  TF_Output batch_max;  // MovingAvgQuantize/Maximum
  TF_Output min;        // MovingAvgQuantize/AssignMinEma/Assign
  TF_Output max;        // MovingAvgQuantize/AssignMaxEma/Assign
  // The variables behind them: fetched, the range as it stands, nothing moved.
  TF_Output min_variable;  // MovingAvgQuantize/min
  TF_Output max_variable;  // MovingAvgQuantize/max
};

struct FinalLayer {
  TF_Output bottleneck_input;
  TF_Output ground_truth_input;
  TF_Output output;
  TF_Output cross_entropy;
  TF_Operation* train_step;
  std::vector<TF_Operation*> initializers;  // the variables' assignments of their initial values
  // With quantize_layer: the ranges of the weights, the biases and the logits, in that
  // order; empty otherwise.
  std::vector<QuantizationRange> ranges;
};

FinalLayer add_final_layer(const NameScope& root, const FinalLayerSpec& layer, TF_Output bottleneck,
                           Summaries& summaries);

}  // namespace mlworker::tf
