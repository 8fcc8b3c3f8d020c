#include "tf/histogram_summaries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "tensorflow/cc/framework/scope.h"
#include "tensorflow/cc/ops/array_ops.h"
#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/cc/ops/logging_ops.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/summary.pb.h"
#include "tensorflow/core/public/session.h"
#include "tf/status.h"
#include "xla/tsl/lib/histogram/histogram.h"

namespace mlworker::tf {
namespace {

// One HistogramSummary "weights/histogram" of a fed tensor of `type`, as the training
// graph has them (of 32-bit floats), in a session of its own.
class HistogramGraph {
 public:
  explicit HistogramGraph(tensorflow::DataType type) {
    const tensorflow::Scope root = tensorflow::Scope::NewRootScope();
    const auto values = tensorflow::ops::Placeholder(root.WithOpName("values"), type);
    const auto tag = tensorflow::ops::Const(root.WithOpName("weights/tag"), std::string("weights/histogram"));
    tensorflow::ops::HistogramSummary(root.WithOpName("weights/histogram"), tag, values);
    check_status(root.ToGraphDef(&graph_), "build the graph");
  }

  // The kernel class the library picks for the summary node now.
  std::string kernel_class() const {
    for (const tensorflow::NodeDef& node : graph_.node()) {
      if (node.op() != "HistogramSummary") continue;
      const tensorflow::KernelDef* def = nullptr;
      std::string name;
      check_status(tensorflow::FindKernelDef(tensorflow::DeviceType(tensorflow::DEVICE_CPU), node, &def, &name),
                   "find the kernel");
      return name;
    }
    return "";
  }

  // Each input's summary bytes, or the failure's text, from one new session.
  std::vector<std::string> summaries(const std::vector<tensorflow::Tensor>& inputs) const {
    std::unique_ptr<tensorflow::Session> session(tensorflow::NewSession(tensorflow::SessionOptions()));
    check_status(session->Create(graph_), "create the session");
    std::vector<std::string> results;
    for (const tensorflow::Tensor& input : inputs) {
      std::vector<tensorflow::Tensor> outputs;
      const absl::Status status = session->Run({{"values", input}}, {"weights/histogram"}, {}, &outputs);
      results.push_back(status.ok() ? std::string(outputs[0].scalar<tensorflow::tstring>()())
                                    : "failed: " + std::string(status.message()));
    }
    return results;
  }

 private:
  tensorflow::GraphDef graph_;
};

tensorflow::Tensor tensor_of(const std::vector<float>& values, tensorflow::TensorShape shape = {}) {
  if (shape.dims() == 0) shape = tensorflow::TensorShape({static_cast<std::int64_t>(values.size())});
  tensorflow::Tensor tensor(tensorflow::DT_FLOAT, shape);
  std::copy(values.begin(), values.end(), tensor.flat<float>().data());
  return tensor;
}

// The same values widened to 64 bits as a kernel of floats sees them: the library's
// threads treat a subnormal float as a zero of its sign.
std::vector<tensorflow::Tensor> widened(const std::vector<tensorflow::Tensor>& inputs) {
  std::vector<tensorflow::Tensor> doubles;
  for (const tensorflow::Tensor& input : inputs) {
    tensorflow::Tensor wide(tensorflow::DT_DOUBLE, input.shape());
    const auto from = input.flat<float>();
    std::transform(from.data(), from.data() + from.size(), wide.flat<double>().data(), [](float value) {
      return std::fpclassify(value) == FP_SUBNORMAL ? std::copysign(0.0, value) : static_cast<double>(value);
    });
    doubles.push_back(wide);
  }
  return doubles;
}

// The inputs where a bucket search can go wrong: every limit's nearest floats and their
// neighbours on both sides, zeros of both signs, values beyond the outermost limits,
// subnormals; trained-weight-like values; shapes of any rank; nothing at all; and the
// values the library refuses.
std::vector<tensorflow::Tensor> hard_inputs() {
  const tsl::histogram::Histogram library;
  tensorflow::HistogramProto every_bucket;
  library.EncodeToProto(&every_bucket, true);
  std::vector<float> at_limits;
  for (const double limit : every_bucket.bucket_limit()) {
    if (std::abs(limit) > FLT_MAX) continue;
    const float nearest = static_cast<float>(limit);
    at_limits.insert(at_limits.end(), {nearest, std::nextafter(nearest, -INFINITY), std::nextafter(nearest, INFINITY)});
  }
  const float subnormal = std::numeric_limits<float>::denorm_min();
  std::mt19937 random(7);
  std::normal_distribution<float> weight(0.0f, 0.01f);
  std::uniform_real_distribution<float> exponent(-45.0f, 38.0f);
  std::vector<float> weights(2048 * 5);
  for (float& w : weights) w = weight(random);
  std::vector<float> scattered(20000);
  for (std::size_t i = 0; i < scattered.size(); ++i) {
    scattered[i] = (i % 2 ? -1.0f : 1.0f) * std::pow(10.0f, exponent(random));
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  return {tensor_of(at_limits),
          tensor_of({0.0f, -0.0f, 0.0f, subnormal, -subnormal, 1e-13f, -1e-13f, FLT_MAX, -FLT_MAX, 3e19f, 1e20f}),
          tensor_of({-0.0f, 0.0f}),
          tensor_of(weights, tensorflow::TensorShape({2048, 5})),
          tensor_of(scattered),
          tensor_of({0.25f}, tensorflow::TensorShape({1, 1, 1})),
          tensor_of({}),
          tensor_of({1.0f, 2.0f, nan, INFINITY}),
          tensor_of({1.0f, INFINITY, nan}),
          tensor_of({-INFINITY})};
}

// The library's kernel is one template over the value type that widens every value to a
// double before anything else, so its kernel of doubles, which ours never replaces, gives
// the library's bytes for the floats in any process, before or after ours is registered.
TEST(QuickHistogramSummaries, GiveTheLibrarysBytesAndFailures) {
  const HistogramGraph floats(tensorflow::DT_FLOAT);
  const HistogramGraph doubles(tensorflow::DT_DOUBLE);
  const std::vector<tensorflow::Tensor> inputs = hard_inputs();
  const std::vector<std::string> library = doubles.summaries(widened(inputs));
  if (floats.kernel_class() != "QuickHistogramSummary") {
    EXPECT_EQ(floats.summaries(inputs), library) << "the library's kernel of floats, not yet replaced";
  }

  use_quick_histogram_summaries();
  ASSERT_EQ(floats.kernel_class(), "QuickHistogramSummary");
  ASSERT_NE(doubles.kernel_class(), "QuickHistogramSummary");
  const std::vector<std::string> quick = floats.summaries(inputs);

  ASSERT_EQ(quick.size(), library.size());
  for (std::size_t i = 0; i < quick.size(); ++i) EXPECT_EQ(quick[i], library[i]) << "input " << i;
  // The table's cases are what they claim to be: buckets found, and the three failures.
  tensorflow::Summary weights;
  ASSERT_TRUE(weights.ParseFromString(quick[3]));
  EXPECT_GT(weights.value(0).histo().bucket_size(), 20);
  EXPECT_THAT(quick[7], ::testing::StartsWith("failed: Nan in summary histogram for: weights/histogram"));
  EXPECT_THAT(quick[8], ::testing::StartsWith("failed: Infinity in Histogram for: weights/histogram"));
  EXPECT_THAT(quick[9], ::testing::StartsWith("failed: Infinity in Histogram for: weights/histogram"));
}

}  // namespace
}  // namespace mlworker::tf
