#include "tf/image_ops.h"

#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/operation_builder.h"
#include "tf/session_run.h"

namespace mlworker::tf {

struct ImagePreparer::State {
  Graph graph;
  TF_Output jpeg{};
  TF_Output prepared{};
  std::unique_ptr<Session> session;
};

ImagePreparer::ImagePreparer(const ImagePreparation& preparation) : state_(std::make_unique<State>()) {
  Graph& graph = state_->graph;
  state_->jpeg = OperationBuilder(graph, "Placeholder", "jpeg").type_attr("dtype", TF_STRING).finish_output();
  const TF_Output decoded = OperationBuilder(graph, "DecodeJpeg", "DecodeJpeg")
                                .input(state_->jpeg)
                                .int_attr("channels", preparation.depth)
                                .finish_output();
  const TF_Output as_float =
      OperationBuilder(graph, "Cast", "Cast").input(decoded).type_attr("DstT", TF_FLOAT).finish_output();
  const TF_Output batch = OperationBuilder(graph, "ExpandDims", "ExpandDims")
                              .input(as_float)
                              .input(add_constant(graph, "Const", Tensor::of_ints({}, {0})))
                              .finish_output();
  const Tensor size = Tensor::of_ints({2}, {preparation.height, preparation.width});
  const TF_Output resized = OperationBuilder(graph, "ResizeBilinear", "ResizeBilinear")
                                .input(batch)
                                .input(add_constant(graph, "Const_1", size))
                                .finish_output();
  const auto mean = static_cast<float>(preparation.mean.real);
  const TF_Output centred = OperationBuilder(graph, "Sub", "Sub")
                                .input(resized)
                                .input(add_constant(graph, "Const_2", Tensor::of_floats({}, {mean})))
                                .finish_output();
  const bool divide = preparation.scaling == Scaling::divide;
  const auto scale = static_cast<float>(divide ? preparation.std.real : 1.0 / preparation.std.real);
  state_->prepared = OperationBuilder(graph, divide ? "Div" : "Mul", "prepared")
                         .input(centred)
                         .input(add_constant(graph, "Const_3", Tensor::of_floats({}, {scale})))
                         .finish_output();
  // Grappler's constant folding turns a division by a constant into a multiplication by
  // its reciprocal, which is one ulp off for many values; the division must stay a division.
  SessionConfig config;
  config.run_as_built = true;
  state_->session = std::make_unique<Session>(graph, config, "Cannot start the image preparation session");
}

ImagePreparer::~ImagePreparer() = default;

FloatTensor ImagePreparer::prepare(const std::string& jpeg_bytes) {
  std::vector<Feed> feeds;
  feeds.push_back({state_->jpeg, Tensor::of_string(jpeg_bytes)});
  std::vector<Tensor> outputs;
  run_within_limit(*state_->session, std::move(feeds), {state_->prepared}, {}, &outputs, run_time_limit(),
                   "the image preparation")
      .check("Cannot prepare the image");
  return {outputs[0].shape(), outputs[0].float_values("The prepared image")};
}

}  // namespace mlworker::tf
