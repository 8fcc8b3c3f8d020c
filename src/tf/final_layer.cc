#include "tf/final_layer.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "tf/library_status.h"
#include "tf/test_seed.h"

namespace mlworker::tf {
namespace {

struct LayerVariable {
  std::string name;
  TF_Output variable{};  // the reference, for assignments
  TF_Output value{};     // its read, for everything that computes with it
  TF_Operation* initializer = nullptr;
};

// A float variable carrying the name of `scope`, assigned `initial_value` by
// "<name>/Assign"; without a read.
LayerVariable new_variable(const NameScope& scope, const std::vector<std::int64_t>& shape, TF_Output initial_value) {
  LayerVariable v;
  v.name = scope.name();
  v.variable = scope.add_self("VariableV2").shape_attr("shape", shape).type_attr("dtype", TF_FLOAT).finish_output();
  v.initializer = scope.add("Assign", "Assign").input(v.variable).input(initial_value).finish();
  return v;
}

// A variable named `name` in `where`, read through "<name>/read".
LayerVariable add_variable(const NameScope& where, const std::string& name, const std::vector<std::int64_t>& shape,
                           TF_Output initial_value) {
  const NameScope scope = where.scope(name);
  LayerVariable v = new_variable(scope, shape, initial_value);
  v.value = scope.unary("Identity", "read", v.variable);
  return v;
}

// A float scalar named `name` in `where`, starting at `initial_value`, with no read of
// its own: it is read through its assignments' outputs.
LayerVariable add_scalar_state(const NameScope& where, const std::string& name, float initial_value) {
  const NameScope scope = where.scope(name);
  return new_variable(scope, {}, scope.float_constant("initial_value", initial_value));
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
  TF_Output one;
  TF_Output decay;
  TF_Output one_minus_decay;
};

// `range` <- the zero-debiased moving average of `batch`, in `scope`; the output of the
// assignment, which carries the new value. Every input of an assignment is computed
// before it runs, so the accumulator is read for the delta (by `sub`) before it changes.
TF_Output assign_debiased_average(const NameScope& scope, const LayerVariable& range, TF_Output batch,
                                  const AverageConstants& constants, std::vector<TF_Operation*>& initializers) {
  const LayerVariable biased = add_scalar_state(scope, "biased", 0.0f);
  const LayerVariable local_step = add_scalar_state(scope, "local_step", 0.0f);
  initializers.insert(initializers.end(), {biased.initializer, local_step.initializer});

  const TF_Output difference = scope.binary("Sub", "sub", biased.variable, batch);
  const TF_Output delta = scope.binary("Mul", "mul", difference, constants.one_minus_decay);
  const TF_Output new_biased = scope.binary("AssignSub", "AssignSub", biased.variable, delta);
  const TF_Output new_step = scope.binary("AssignAdd", "AssignAdd", local_step.variable, constants.one);
  const TF_Output decayed = scope.binary("Pow", "Pow", constants.decay, new_step);
  const TF_Output correction = scope.binary("Sub", "sub", constants.one, decayed);
  const TF_Output debiased = scope.binary("RealDiv", "truediv", new_biased, correction);
  return scope.binary("Assign", "Assign", range.variable, debiased);
}

// One fake quantisation as built: the operation and what it reads, for its gradient.
struct FakeQuantization {
  TF_Operation* operation = nullptr;
  TF_Output values{};
  TF_Output min{};
  TF_Output max{};
};

constexpr std::int64_t kQuantizationBits = 8;
constexpr bool kNarrowRange = false;

// `values` (of rank `rank`) fake-quantised on ranges that follow their batch ranges, in
// a scope MovingAvgQuantize of `where` (see final_layer.h).
FakeQuantization moving_average_quantize(const NameScope& where, TF_Output values, int rank,
                                         const RangeAverage& average, std::vector<TF_Operation*>& initializers,
                                         std::vector<QuantizationRange>& ranges) {
  const NameScope scope = where.scope("MovingAvgQuantize");
  const LayerVariable min = add_scalar_state(scope, "min", average.init_min);
  const LayerVariable max = add_scalar_state(scope, "max", average.init_max);
  initializers.insert(initializers.end(), {min.initializer, max.initializer});

  const TF_Output axes = all_axes(scope, rank);
  const TF_Output zero = scope.float_constant("zero", 0.0f);
  const TF_Output batch_min = scope.binary("Minimum", "Minimum", scope.reduce("Min", "BatchMin", values, axes), zero);
  const TF_Output batch_max = scope.binary("Maximum", "Maximum", scope.reduce("Max", "BatchMax", values, axes), zero);
  const TF_Output one = scope.float_constant("one", 1.0f);
  const TF_Output decay = scope.float_constant("decay", average.decay);
  const AverageConstants constants{one, decay, scope.float_constant("one_minus_decay", 1.0f - average.decay)};
  const TF_Output new_min =
      assign_debiased_average(scope.scope("AssignMinEma"), min, batch_min, constants, initializers);
  const TF_Output new_max =
      assign_debiased_average(scope.scope("AssignMaxEma"), max, batch_max, constants, initializers);
  ranges.push_back(QuantizationRange{batch_min, batch_max, new_min, new_max, min.variable, max.variable});
  TF_Operation* quantize = scope.add("FakeQuantWithMinMaxVars", "FakeQuantWithMinMaxVars")
                               .input(values)
                               .input(new_min)
                               .input(new_max)
                               .int_attr("num_bits", kQuantizationBits)
                               .bool_attr("narrow_range", kNarrowRange)
                               .finish();
  return FakeQuantization{quantize, values, new_min, new_max};
}

// Values from a normal distribution with mean 0 and `stddev`, redrawn when beyond two
// standard deviations.
TF_Output truncated_normal(const NameScope& where, int rows, int columns, float stddev) {
  const NameScope scope = where.scope("truncated_normal");
  const RandomOpSeeds seeds = random_op_seeds("final_weights");
  const TF_Output shape = scope.int_constant("shape", {rows, columns});
  const TF_Output draw = scope.add("TruncatedNormal", "TruncatedNormal")
                             .input(shape)
                             .type_attr("dtype", TF_FLOAT)
                             .seeds(seeds)
                             .finish_output();
  const TF_Output scaled = scope.binary("Mul", "mul", draw, scope.float_constant("stddev", stddev));
  const TF_Output mean = scope.float_constant("mean", 0.0f);
  return scope.add_self("Add").input(scaled).input(mean).finish_output();
}

// The mean sigmoid cross-entropy of `logits` against `labels`. Selecting on the sign
// of the logits, rather than max and abs, gives the true derivative at a logit of
// exactly 0 (where max and abs have none and the library picks one-sided values).
TF_Output sigmoid_cross_entropy(const NameScope& where, TF_Output logits, TF_Output labels) {
  const NameScope scope = where.scope("logistic_loss");
  const TF_Output zeros = scope.unary("ZerosLike", "zeros_like", logits);
  const TF_Output non_negative = scope.binary("GreaterEqual", "GreaterEqual", logits, zeros);
  const TF_Output relu_logits =
      scope.add("Select", "Select").input(non_negative).input(logits).input(zeros).finish_output();
  const TF_Output negated = scope.unary("Neg", "Neg", logits);
  const TF_Output neg_abs_logits =
      scope.add("Select", "Select").input(non_negative).input(negated).input(logits).finish_output();
  const TF_Output linear = scope.binary("Sub", "sub", relu_logits, scope.binary("Mul", "mul", logits, labels));
  const TF_Output softplus = scope.unary("Log1p", "Log1p", scope.unary("Exp", "Exp", neg_abs_logits));
  const TF_Output per_cell = scope.add_self("Add").input(linear).input(softplus).finish_output();
  return where.reduce("Mean", "Mean", per_cell, where.int_constant("Const", {0, 1}));
}

// The gradients of `y` with respect to `x`, the library's nodes below the scope `prefix`,
// which holds no other node; `dy`
// seeds the gradient of `y` (ones when absent).
std::vector<TF_Output> library_gradients(const NameScope& prefix, TF_Output y, std::vector<TF_Output> x,
                                         std::optional<TF_Output> dy = std::nullopt) {
  std::vector<TF_Output> dx(x.size());
  const LibraryStatus status;
  TF_AddGradientsWithPrefix(prefix.graph().get(), prefix.name().c_str(), &y, 1, x.data(), static_cast<int>(x.size()),
                            dy ? &*dy : nullptr, status.get(), dx.data());
  status.check("Cannot compute the gradients of the loss");
  // The library named the gradient nodes itself; the names must know them.
  prefix.learn_library_names();
  return dx;
}

// The gradient through `quantization` of its input, from `dy`, the gradient of its
// output; its min and max get none, being the outputs of assignments, which have no
// gradient to take it further. The library has no gradient of its own for the op.
TF_Output fake_quant_gradient(const NameScope& gradients, const FakeQuantization& quantization, TF_Output dy) {
  return gradients.add("FakeQuantWithMinMaxVarsGradient", "FakeQuantWithMinMaxVarsGradient")
      .input(dy)
      .input(quantization.values)
      .input(quantization.min)
      .input(quantization.max)
      .int_attr("num_bits", kQuantizationBits)
      .bool_attr("narrow_range", kNarrowRange)
      .finish_output();
}

// The layer's parts that gradient descent needs.
struct Trainable {
  TF_Output loss{};
  LayerVariable weights;
  LayerVariable biases;
  // With quantize_layer: the fake quantisations of the weights, the biases and the
  // logits, and the logits as they enter theirs.
  std::vector<FakeQuantization> quantizations;
  TF_Output logits_sum{};
};

// The gradients of the loss with respect to the reads of the weights and the biases. A
// quantised layer's run from the loss back through the logits' quantisation, then from
// the logits' sum back through the quantisations of the weights and the biases: the
// library's gradients between them, each quantisation's built here.
std::vector<TF_Output> loss_gradients(const NameScope& train, const Trainable& layer) {
  const NameScope gradients = train.scope("gradients");
  if (layer.quantizations.empty()) {
    return library_gradients(gradients, layer.loss, {layer.weights.value, layer.biases.value});
  }
  const FakeQuantization& weights = layer.quantizations[0];
  const FakeQuantization& biases = layer.quantizations[1];
  const FakeQuantization& logits = layer.quantizations[2];
  const TF_Output d_logits = library_gradients(gradients, layer.loss, {{logits.operation, 0}})[0];
  const TF_Output d_sum = fake_quant_gradient(gradients, logits, d_logits);
  // The library takes a scope of its own for each call: "gradients_1".
  const std::vector<TF_Output> d_parameters = library_gradients(train.scope("gradients"), layer.logits_sum,
                                                                {{weights.operation, 0}, {biases.operation, 0}}, d_sum);
  // In the order the library's own walk back from the loss reaches them.
  const TF_Output d_biases = fake_quant_gradient(gradients, biases, d_parameters[1]);
  const TF_Output d_weights = fake_quant_gradient(gradients, weights, d_parameters[0]);
  return {d_weights, d_biases};
}

// Plain gradient descent on the weights and the biases, grouped into one operation.
TF_Operation* gradient_descent(const NameScope& root, const Trainable& layer, double learning_rate) {
  const NameScope train = root.scope("train");
  const std::vector<TF_Output> gradients = loss_gradients(train, layer);

  const NameScope descent = train.scope("GradientDescent");
  const TF_Output rate = descent.float_constant("learning_rate", static_cast<float>(learning_rate));
  const LayerVariable* variables[] = {&layer.weights, &layer.biases};
  std::vector<TF_Operation*> updates;
  for (std::size_t i = 0; i < 2; ++i) {
    const NameScope update = descent.scope("update_" + variables[i]->name);
    updates.push_back(update.add("ApplyGradientDescent", "ApplyGradientDescent")
                          .input(variables[i]->variable)
                          .input(rate)
                          .input(gradients[i])
                          .finish());
  }
  OperationBuilder group = descent.add_self("NoOp");
  for (TF_Operation* update : updates) group.control_input(update);
  return group.finish();
}

}  // namespace

FinalLayer add_final_layer(const NameScope& root, const FinalLayerSpec& layer, TF_Output bottleneck,
                           Summaries& summaries) {
  const int b = layer.bottleneck_size;
  const int c = layer.class_count;
  FinalLayer result;

  const NameScope input = root.scope("input");
  // The library knows the shapes of the imported nodes: a layer that does not fit the
  // bottleneck fails here, as it is built.
  try {
    result.bottleneck_input = input.add("PlaceholderWithDefault", "BottleneckInputPlaceholder")
                                  .input(bottleneck)
                                  .shape_attr("shape", {-1, b})
                                  .finish_output();
  } catch (const WorkerError& e) {
    throw WorkerError(std::string("Cannot add the final layer: ") + e.what());
  }
  result.ground_truth_input = input.add("Placeholder", "GroundTruthInput")
                                  .type_attr("dtype", TF_FLOAT)
                                  .shape_attr("shape", {-1, c})
                                  .finish_output();

  Trainable trainable;
  // What the layer computes with: a variable's read or the logits, or with quantisation
  // their fake-quantised form. The summaries of a quantised variable come before its own.
  const auto quantized = [&](const NameScope& where, TF_Output values, int rank, const RangeAverage& average) {
    if (!layer.quantize_layer) return values;
    trainable.quantizations.push_back(
        moving_average_quantize(where, values, rank, average, result.initializers, result.ranges));
    return TF_Output{trainable.quantizations.back().operation, 0};
  };
  const auto parameter = [&](const NameScope& where, const LayerVariable& v, int rank) {
    result.initializers.push_back(v.initializer);
    const TF_Output used = quantized(where, v.value, rank, kParameterRange);
    if (layer.quantize_layer) summaries.variable(where, used, rank);
    summaries.variable(where, v.value, rank);
    return used;
  };

  const NameScope final_ops = root.scope("final_training_ops");
  const NameScope weights_scope = final_ops.scope("weights");
  const TF_Output initial_weights = truncated_normal(weights_scope, b, c, 0.001f);
  trainable.weights = add_variable(weights_scope, "final_weights", {b, c}, initial_weights);
  const TF_Output layer_weights = parameter(weights_scope, trainable.weights, 2);

  const NameScope biases_scope = final_ops.scope("biases");
  const TF_Output zeros =
      biases_scope.constant("zeros", Tensor::of_floats({c}, std::vector<float>(static_cast<std::size_t>(c), 0.0f)));
  trainable.biases = add_variable(biases_scope, "final_biases", {c}, zeros);
  const TF_Output layer_biases = parameter(biases_scope, trainable.biases, 1);

  const NameScope wx_plus_b = final_ops.scope("Wx_plus_b");
  const TF_Output product = wx_plus_b.binary("MatMul", "MatMul", result.bottleneck_input, layer_weights);
  trainable.logits_sum = wx_plus_b.binary("Add", "add", product, layer_biases);
  const TF_Output logits = quantized(wx_plus_b, trainable.logits_sum, 2, kLogitsRange);
  summaries.histogram(wx_plus_b, "pre_activations", logits);

  // The labelling job finds the output by the name recorded with the model, so the name
  // is used as given or not at all. Only a node's name is refused: a scope of other nodes
  // ("MobilenetV1") names no tensor the labelling job could confuse with the output.
  if (root.names().is_node(layer.final_tensor_name)) {
    throw WorkerError("The output node name '" + layer.final_tensor_name + "' is already taken in the graph");
  }
  result.output = root.add_exact("Sigmoid", layer.final_tensor_name).input(logits).finish_output();
  summaries.histogram(root, "activations", result.output);

  result.cross_entropy = sigmoid_cross_entropy(root.scope("cross_entropy"), logits, result.ground_truth_input);
  summaries.scalar(root, "cross_entropy", result.cross_entropy);

  trainable.loss = result.cross_entropy;
  result.train_step = gradient_descent(root, trainable, layer.learning_rate);
  return result;
}

}  // namespace mlworker::tf
