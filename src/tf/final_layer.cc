#include "tf/final_layer.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/failure.h"
#include "tensorflow/cc/framework/grad_op_registry.h"
#include "tensorflow/cc/framework/gradients.h"
#include "tensorflow/cc/ops/array_ops.h"
#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/cc/ops/math_ops.h"
#include "tensorflow/cc/ops/no_op.h"
#include "tensorflow/cc/ops/random_ops.h"
#include "tensorflow/cc/ops/state_ops.h"
#include "tensorflow/cc/ops/training_ops.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tf/status.h"
#include "tf/test_seed.h"

namespace mlworker::tf {
namespace ops = tensorflow::ops;
using tensorflow::Output;

namespace {

struct LayerVariable {
  std::string name;
  Output variable;  // the reference, for assignments
  Output value;     // its read, for everything that computes with it
  tensorflow::Operation initializer;
};

// A variable carrying the name of `scope`, assigned `initial_value` by "<name>/Assign";
// without a read.
LayerVariable new_variable(const NameScope& scope, const tensorflow::PartialTensorShape& shape,
                           const Output& initial_value) {
  LayerVariable v;
  v.name = scope.name();
  v.variable = ops::Variable(scope.self(), shape, tensorflow::DT_FLOAT);
  v.initializer = ops::Assign(scope.op("Assign"), v.variable, initial_value).operation;
  return v;
}

// A variable named `name` in `where`, read through "<name>/read".
LayerVariable add_variable(const NameScope& where, const std::string& name, const tensorflow::PartialTensorShape& shape,
                           const Output& initial_value) {
  const NameScope scope = where.scope(name);
  LayerVariable v = new_variable(scope, shape, initial_value);
  v.value = ops::Identity(scope.op("read"), v.variable);
  return v;
}

// A float scalar named `name` in `where`, starting at `initial_value`, with no read of
// its own: it is read through its assignments' outputs.
LayerVariable add_scalar_state(const NameScope& where, const std::string& name, float initial_value) {
  const NameScope scope = where.scope(name);
  return new_variable(scope, tensorflow::PartialTensorShape({}), ops::Const(scope.op("initial_value"), initial_value));
}

// Where the range of a fake quantisation starts and how fast its moving averages forget.
struct RangeAverage {
  float init_min;
  float init_max;
  float decay;
};
constexpr RangeAverage kParameterRange{-6.0f, 6.0f, 0.999f};
constexpr RangeAverage kLogitsRange{-32.0f, 32.0f, 0.5f};

// The constants of the moving averages of one quantisation.
struct AverageConstants {
  Output one;
  Output decay;
  Output one_minus_decay;
};

// `range` <- the zero-debiased moving average of `batch`, in `scope`; the output of the
// assignment, which carries the new value. Every input of an assignment is computed
// before it runs, so the accumulator is read for the delta (by `sub`) before it changes.
Output assign_debiased_average(const NameScope& scope, const LayerVariable& range, const Output& batch,
                               const AverageConstants& constants, std::vector<tensorflow::Operation>& initializers) {
  const LayerVariable biased = add_scalar_state(scope, "biased", 0.0f);
  const LayerVariable local_step = add_scalar_state(scope, "local_step", 0.0f);
  initializers.insert(initializers.end(), {biased.initializer, local_step.initializer});

  const Output delta =
      ops::Mul(scope.op("mul"), ops::Sub(scope.op("sub"), biased.variable, batch), constants.one_minus_decay);
  const Output new_biased = ops::AssignSub(scope.op("AssignSub"), biased.variable, delta);
  const Output new_step = ops::AssignAdd(scope.op("AssignAdd"), local_step.variable, constants.one);
  const Output correction =
      ops::Sub(scope.op("sub"), constants.one, ops::Pow(scope.op("Pow"), constants.decay, new_step));
  return ops::Assign(scope.op("Assign"), range.variable, ops::RealDiv(scope.op("truediv"), new_biased, correction));
}

// `values` (of rank `rank`) fake-quantised on ranges that follow their batch ranges, in
// a scope MovingAvgQuantize of `where` (see final_layer.h).
Output moving_average_quantize(const NameScope& where, const Output& values, int rank, const RangeAverage& average,
                               std::vector<tensorflow::Operation>& initializers,
                               std::vector<QuantizationRange>& ranges) {
  const NameScope scope = where.scope("MovingAvgQuantize");
  const LayerVariable min = add_scalar_state(scope, "min", average.init_min);
  const LayerVariable max = add_scalar_state(scope, "max", average.init_max);
  initializers.insert(initializers.end(), {min.initializer, max.initializer});

  const Output axes = all_axes(scope, rank);
  const Output zero = ops::Const(scope.op("zero"), 0.0f);
  const Output batch_min = ops::Minimum(scope.op("Minimum"), ops::Min(scope.op("BatchMin"), values, axes), zero);
  const Output batch_max = ops::Maximum(scope.op("Maximum"), ops::Max(scope.op("BatchMax"), values, axes), zero);
  const AverageConstants constants{ops::Const(scope.op("one"), 1.0f), ops::Const(scope.op("decay"), average.decay),
                                   ops::Const(scope.op("one_minus_decay"), 1.0f - average.decay)};
  const Output new_min = assign_debiased_average(scope.scope("AssignMinEma"), min, batch_min, constants, initializers);
  const Output new_max = assign_debiased_average(scope.scope("AssignMaxEma"), max, batch_max, constants, initializers);
  ranges.push_back(QuantizationRange{batch_min, batch_max, new_min, new_max, min.variable, max.variable});
  return ops::FakeQuantWithMinMaxVars(scope.op("FakeQuantWithMinMaxVars"), values, new_min, new_max,
                                      ops::FakeQuantWithMinMaxVars::NumBits(8).NarrowRange(false));
}

// The gradient of a fake quantisation: its input's passes where the input lies within the
// nudged range; min and max get none, being the outputs of assignments, which have no
// gradient to take it further.
absl::Status fake_quant_gradient(const tensorflow::Scope& scope, const tensorflow::Operation& op,
                                 const std::vector<Output>& grad_inputs, std::vector<Output>* grad_outputs) {
  std::int64_t num_bits = 0;
  bool narrow_range = false;
  TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(op.node()->attrs(), "num_bits", &num_bits));
  TF_RETURN_IF_ERROR(tensorflow::GetNodeAttr(op.node()->attrs(), "narrow_range", &narrow_range));
  const auto gradient = ops::FakeQuantWithMinMaxVarsGradient(
      scope, grad_inputs[0], op.input(0), op.input(1), op.input(2),
      ops::FakeQuantWithMinMaxVarsGradient::NumBits(num_bits).NarrowRange(narrow_range));
  *grad_outputs = {gradient.backprops_wrt_input, tensorflow::NoGradient(), tensorflow::NoGradient()};
  return scope.status();
}

// The library's table of C++ gradients has none for FakeQuantWithMinMaxVars. Registered
// once per process, and not at all if the library ever brings its own (registering an op
// twice aborts).
void register_fake_quant_gradient() {
  static const bool registered = [] {
    ops::GradOpRegistry* registry = ops::GradOpRegistry::Global();
    ops::GradFunc existing = nullptr;
    return registry->Lookup("FakeQuantWithMinMaxVars", &existing).ok() ||
           registry->Register("FakeQuantWithMinMaxVars", fake_quant_gradient);
  }();
  (void)registered;
}

// Values from a normal distribution with mean 0 and `stddev`, redrawn when beyond two
// standard deviations.
Output truncated_normal(const NameScope& where, int rows, int columns, float stddev) {
  const NameScope scope = where.scope("truncated_normal");
  const RandomOpSeeds seeds = random_op_seeds("final_weights");
  const Output draw =
      ops::TruncatedNormal(scope.op("TruncatedNormal"), ops::Const(scope.op("shape"), {rows, columns}),
                           tensorflow::DT_FLOAT, ops::TruncatedNormal::Seed(seeds.seed).Seed2(seeds.seed2));
  const Output scaled = ops::Mul(scope.op("mul"), draw, ops::Const(scope.op("stddev"), stddev));
  return ops::Add(scope.self(), scaled, ops::Const(scope.op("mean"), 0.0f));
}

// The mean sigmoid cross-entropy of `logits` against `labels`. Selecting on the sign
// of the logits, rather than max and abs, gives the true derivative at a logit of
// exactly 0 (where max and abs have none and the library picks one-sided values).
Output sigmoid_cross_entropy(const NameScope& where, const Output& logits, const Output& labels) {
  const NameScope scope = where.scope("logistic_loss");
  const Output zeros = ops::ZerosLike(scope.op("zeros_like"), logits);
  const Output non_negative = ops::GreaterEqual(scope.op("GreaterEqual"), logits, zeros);
  const Output relu_logits = ops::Where3(scope.op("Select"), non_negative, logits, zeros);
  const Output negated = ops::Neg(scope.op("Neg"), logits);
  const Output neg_abs_logits = ops::Where3(scope.op("Select"), non_negative, negated, logits);
  const Output linear = ops::Sub(scope.op("sub"), relu_logits, ops::Mul(scope.op("mul"), logits, labels));
  const Output softplus = ops::Log1p(scope.op("Log1p"), ops::Exp(scope.op("Exp"), neg_abs_logits));
  const Output per_cell = ops::Add(scope.self(), linear, softplus);
  return ops::Mean(where.op("Mean"), per_cell, ops::Const(where.op("Const"), {0, 1}));
}

// Plain gradient descent on `variables`, grouped into one operation.
tensorflow::Operation gradient_descent(const NameScope& root, const Output& loss,
                                       const std::vector<LayerVariable>& variables, double learning_rate) {
  const NameScope train = root.scope("train");
  std::vector<Output> values;
  for (const LayerVariable& v : variables) values.push_back(v.value);
  register_fake_quant_gradient();
  std::vector<Output> gradients;
  check_status(tensorflow::AddSymbolicGradients(train.library_scope("gradients"), {loss}, values, &gradients),
               "Cannot compute the gradients of the loss");
  // The library named the gradient nodes itself; the names must know them.
  for (const tensorflow::Node* node : root.root().graph()->op_nodes()) root.names().add_existing(node->name());

  const NameScope descent = train.scope("GradientDescent");
  const Output rate = ops::Const(descent.op("learning_rate"), static_cast<float>(learning_rate));
  std::vector<tensorflow::Operation> updates;
  for (std::size_t i = 0; i < variables.size(); ++i) {
    const NameScope update = descent.scope("update_" + variables[i].name);
    updates.push_back(
        ops::ApplyGradientDescent(update.op("ApplyGradientDescent"), variables[i].variable, rate, gradients[i])
            .operation);
  }
  return ops::NoOp(descent.self().WithControlDependencies(updates)).operation;
}

}  // namespace

FinalLayer add_final_layer(const NameScope& root, const FinalLayerSpec& layer, const Output& bottleneck,
                           Summaries& summaries) {
  const int b = layer.bottleneck_size;
  const int c = layer.class_count;
  FinalLayer result;

  const NameScope input = root.scope("input");
  result.bottleneck_input = ops::PlaceholderWithDefault(input.op("BottleneckInputPlaceholder"), bottleneck,
                                                        tensorflow::PartialTensorShape({-1, b}));
  result.ground_truth_input = ops::Placeholder(input.op("GroundTruthInput"), tensorflow::DT_FLOAT,
                                               ops::Placeholder::Shape(tensorflow::PartialTensorShape({-1, c})));

  // What the layer computes with: a variable's read or the logits, or with quantisation
  // their fake-quantised form. The summaries of a quantised variable come before its own.
  const auto quantized = [&](const NameScope& where, const Output& values, int rank, const RangeAverage& average) {
    return layer.quantize_layer
               ? moving_average_quantize(where, values, rank, average, result.initializers, result.ranges)
               : values;
  };
  const auto parameter = [&](const NameScope& where, const LayerVariable& v, int rank) {
    result.initializers.push_back(v.initializer);
    const Output used = quantized(where, v.value, rank, kParameterRange);
    if (layer.quantize_layer) summaries.variable(where, used, rank);
    summaries.variable(where, v.value, rank);
    return used;
  };

  const NameScope final_ops = root.scope("final_training_ops");
  const NameScope weights_scope = final_ops.scope("weights");
  const LayerVariable weights = add_variable(weights_scope, "final_weights", tensorflow::PartialTensorShape({b, c}),
                                             truncated_normal(weights_scope, b, c, 0.001f));
  const Output layer_weights = parameter(weights_scope, weights, 2);

  const NameScope biases_scope = final_ops.scope("biases");
  const LayerVariable biases = add_variable(biases_scope, "final_biases", tensorflow::PartialTensorShape({c}),
                                            ops::Const(biases_scope.op("zeros"), 0.0f, tensorflow::TensorShape({c})));
  const Output layer_biases = parameter(biases_scope, biases, 1);

  const NameScope wx_plus_b = final_ops.scope("Wx_plus_b");
  const Output sum = ops::Add(
      wx_plus_b.op("add"), ops::MatMul(wx_plus_b.op("MatMul"), result.bottleneck_input, layer_weights), layer_biases);
  const Output logits = quantized(wx_plus_b, sum, 2, kLogitsRange);
  summaries.histogram(wx_plus_b, "pre_activations", logits);

  // The labelling job finds the output by the name recorded with the model, so the name
  // is used as given or not at all. Only a node's name is refused: a scope of other nodes
  // ("MobilenetV1") names no tensor the labelling job could confuse with the output.
  if (root.names().is_node(layer.final_tensor_name)) {
    throw WorkerError("The output node name '" + layer.final_tensor_name + "' is already taken in the graph");
  }
  result.output = ops::Sigmoid(root.exact_op(layer.final_tensor_name), logits);
  summaries.histogram(root, "activations", result.output);

  result.cross_entropy = sigmoid_cross_entropy(root.scope("cross_entropy"), logits, result.ground_truth_input);
  summaries.scalar(root, "cross_entropy", result.cross_entropy);

  check_status(root.root().status(), "Cannot add the final layer");
  result.train_step = gradient_descent(root, result.cross_entropy, {weights, biases}, layer.learning_rate);
  return result;
}

}  // namespace mlworker::tf
