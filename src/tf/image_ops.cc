#include "tf/image_ops.h"

#include "tensorflow/cc/framework/scope.h"
#include "tensorflow/cc/ops/array_ops.h"
#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/cc/ops/image_ops.h"
#include "tensorflow/cc/ops/math_ops.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/protobuf/config.pb.h"
#include "tensorflow/core/protobuf/rewriter_config.pb.h"
#include "tensorflow/core/public/session.h"
#include "tf/session_run.h"
#include "tf/status.h"

namespace mlworker::tf {
namespace ops = tensorflow::ops;

struct ImagePreparation::State {
  OwnedSession session;
};

ImagePreparation::ImagePreparation(int height, int width, float mean, float std) : state_(std::make_unique<State>()) {
  tensorflow::Scope scope = tensorflow::Scope::NewRootScope();
  auto input = ops::Placeholder(scope.WithOpName("jpeg"), tensorflow::DT_STRING);
  auto decoded = ops::DecodeJpeg(scope, input, ops::DecodeJpeg::Channels(3));
  auto as_float = ops::Cast(scope, decoded, tensorflow::DT_FLOAT);
  auto batch = ops::ExpandDims(scope, as_float, 0);
  auto resized = ops::ResizeBilinear(scope, batch, ops::Const(scope, {height, width}));
  auto centred = ops::Sub(scope, resized, ops::Const(scope, mean));
  ops::Div(scope.WithOpName("prepared"), centred, ops::Const(scope, std));
  tensorflow::GraphDef graph;
  check_status(scope.ToGraphDef(&graph), "Cannot build the image preparation graph");
  // Grappler's constant folding turns a division by a constant into a multiplication by
  // its reciprocal, which is one ulp off for many values; the division must stay a division.
  tensorflow::SessionOptions options;
  options.config.mutable_graph_options()->mutable_rewrite_options()->set_disable_meta_optimizer(true);
  state_->session = new_session(options, "the image preparation");
  check_status(state_->session->Create(graph), "Cannot start the image preparation session");
}

ImagePreparation::~ImagePreparation() = default;

FloatTensor ImagePreparation::prepare(const std::string& jpeg_bytes) {
  tensorflow::Tensor input(tensorflow::DT_STRING, tensorflow::TensorShape({}));
  input.scalar<tensorflow::tstring>()() = jpeg_bytes;
  std::vector<tensorflow::Tensor> outputs;
  check_status(run_within_limit(*state_->session, {{"jpeg", input}}, {"prepared"}, {}, &outputs, run_time_limit(),
                                "the image preparation"),
               "Cannot prepare the image");
  const tensorflow::Tensor& prepared = outputs[0];
  FloatTensor result;
  for (int d = 0; d < prepared.dims(); ++d) result.shape.push_back(prepared.dim_size(d));
  const auto flat = prepared.flat<float>();
  result.values.assign(flat.data(), flat.data() + flat.size());
  return result;
}

}  // namespace mlworker::tf
