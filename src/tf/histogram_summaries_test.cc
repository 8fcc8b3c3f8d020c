#include "tf/histogram_summaries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "google/protobuf/unknown_field_set.h"
#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_status.h"
#include "tf/library_tensor.h"
#include "tf/operation_builder.h"
#include "tf/proto/attr_value.pb.h"
#include "tf/proto/summary.pb.h"
#include "tf/session_run.h"

namespace mlworker::tf {
namespace {

// A tensor of float values, or of the same values widened to 64 bits.
struct Values {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// One HistogramSummary "weights/histogram" of a fed tensor of `type`, as the training
// graph has them (of 32-bit floats), in a session of its own.
class HistogramGraph {
 public:
  explicit HistogramGraph(TF_DataType type) : type_(type) {
    values_ = OperationBuilder(graph_, "Placeholder", "values").type_attr("dtype", type).finish_output();
    const TF_Output tag = add_constant(graph_, "weights/tag", Tensor::of_string("weights/histogram"));
    summary_ =
        OperationBuilder(graph_, "HistogramSummary", "weights/histogram").input(tag).input(values_).finish_output();
  }

  // Each input's summary bytes, or the failure's text, from one new session. Doubles are
  // the same values widened as a kernel of floats sees them: the library's threads treat
  // a subnormal float as a zero of its sign.
  std::vector<std::string> summaries(const std::vector<Values>& inputs) {
    Session session(graph_, SessionConfig{}, "create the session");
    std::vector<std::string> results;
    for (const Values& input : inputs) {
      std::vector<Feed> feeds;
      if (type_ == TF_DOUBLE) {
        std::vector<double> wide;
        for (const float value : input.values) {
          wide.push_back(std::fpclassify(value) == FP_SUBNORMAL ? std::copysign(0.0, value)
                                                                : static_cast<double>(value));
        }
        feeds.push_back({values_, Tensor::copy_of(TF_DOUBLE, input.shape, wide.data(), wide.size(), sizeof(double))});
      } else {
        feeds.push_back({values_, Tensor::of_floats(input.shape, input.values)});
      }
      std::vector<Tensor> outputs;
      const LibraryStatus status =
          run_within_limit(session, std::move(feeds), {summary_}, {}, &outputs, kRunTimeLimit, "the histogram");
      results.push_back(status.ok() ? std::string(outputs[0].string_value("the summary"))
                                    : "failed: " + status.message());
    }
    return results;
  }

 private:
  TF_DataType type_;
  Graph graph_;
  TF_Output values_{};
  TF_Output summary_{};
};

// The fields of the message in `bytes`, by number, read without a declaration of it.
std::unique_ptr<google::protobuf::UnknownFieldSet> fields_of(const std::string& bytes) {
  auto fields = std::make_unique<google::protobuf::UnknownFieldSet>();
  if (!fields->ParseFromString(bytes)) throw WorkerError("not a message");
  return fields;
}

// Whether the library's CPU kernels of HistogramSummary for values of `type` include one
// of a priority above the library's own: the one the library then picks. Read from its
// KernelList: kernel = 1 { device_type = 2, constraint = 3 { allowed_values = 2 },
// priority = 6 }.
bool quick_kernel_picked_for(TF_DataType type) {
  const LibraryStatus status;
  TF_Buffer* list = TF_GetRegisteredKernelsForOp("HistogramSummary", status.get());
  status.check("list the kernels");
  const std::string bytes(static_cast<const char*>(list->data), list->length);
  TF_DeleteBuffer(list);
  const auto kernel_list = fields_of(bytes);
  const google::protobuf::UnknownFieldSet& kernels = *kernel_list;
  for (int k = 0; k < kernels.field_count(); ++k) {
    if (kernels.field(k).number() != 1) continue;
    const auto kernel_fields = fields_of(kernels.field(k).length_delimited());
    const google::protobuf::UnknownFieldSet& kernel = *kernel_fields;
    bool cpu = false;
    bool allows = false;
    std::uint64_t priority = 0;
    for (int f = 0; f < kernel.field_count(); ++f) {
      const google::protobuf::UnknownField& field = kernel.field(f);
      if (field.number() == 2) cpu = field.length_delimited() == "CPU";
      if (field.number() == 6) priority = field.varint();
      if (field.number() != 3) continue;
      const auto constraint_fields = fields_of(field.length_delimited());
      const google::protobuf::UnknownFieldSet& constraint = *constraint_fields;
      for (int c = 0; c < constraint.field_count(); ++c) {
        if (constraint.field(c).number() != 2) continue;
        tfproto::AttrValue allowed;
        if (!allowed.ParseFromString(constraint.field(c).length_delimited())) throw WorkerError("bad constraint");
        for (const int t : allowed.list().type()) allows = allows || t == static_cast<int>(type);
      }
    }
    if (cpu && allows && priority > 0) return true;
  }
  return false;
}

// The library's default bucket limits, for inputs at them: from 1e-12 up, each 1.1 times
// the one before, to the last below 1e20; the same negated below zero, and zero.
std::vector<double> default_limits() {
  std::vector<double> limits = {0.0};
  for (double v = 1.0e-12; v < 1.0e20; v *= 1.1) limits.insert(limits.end(), {v, -v});
  return limits;
}

Values vector_of(const std::vector<float>& values) { return {{static_cast<std::int64_t>(values.size())}, values}; }

// The inputs where a bucket search can go wrong: every limit's nearest floats and their
// neighbours on both sides, zeros of both signs, values beyond the outermost limits,
// subnormals; trained-weight-like values; shapes of any rank; nothing at all; and the
// values the library refuses.
std::vector<Values> hard_inputs() {
  std::vector<float> at_limits;
  for (const double limit : default_limits()) {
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
  return {vector_of(at_limits),
          vector_of({0.0f, -0.0f, 0.0f, subnormal, -subnormal, 1e-13f, -1e-13f, FLT_MAX, -FLT_MAX, 3e19f, 1e20f}),
          vector_of({-0.0f, 0.0f}),
          Values{{2048, 5}, weights},
          vector_of(scattered),
          Values{{1, 1, 1}, {0.25f}},
          vector_of({}),
          vector_of({1.0f, 2.0f, nan, INFINITY}),
          vector_of({1.0f, INFINITY, nan}),
          vector_of({-INFINITY})};
}

// The library's kernel is one template over the value type that widens every value to a
// double before anything else, so its kernel of doubles, which ours never replaces, gives
// the library's bytes for the floats in any process, before or after ours is registered.
TEST(QuickHistogramSummaries, GiveTheLibrarysBytesAndFailures) {
  HistogramGraph floats(TF_FLOAT);
  HistogramGraph doubles(TF_DOUBLE);
  const std::vector<Values> inputs = hard_inputs();
  const std::vector<std::string> library = doubles.summaries(inputs);
  if (!quick_kernel_picked_for(TF_FLOAT)) {
    EXPECT_EQ(floats.summaries(inputs), library) << "the library's kernel of floats, not yet replaced";
  }

  use_quick_histogram_summaries();
  ASSERT_TRUE(quick_kernel_picked_for(TF_FLOAT));
  ASSERT_FALSE(quick_kernel_picked_for(TF_DOUBLE));
  const std::vector<std::string> quick = floats.summaries(inputs);

  ASSERT_EQ(quick.size(), library.size());
  for (std::size_t i = 0; i < quick.size(); ++i) EXPECT_EQ(quick[i], library[i]) << "input " << i;
  // The table's cases are what they claim to be: buckets found, and the three failures.
  tfproto::Summary weights;
  ASSERT_TRUE(weights.ParseFromString(quick[3]));
  EXPECT_GT(weights.value(0).histo().bucket_size(), 20);
  EXPECT_THAT(quick[7], ::testing::StartsWith("failed: Nan in summary histogram for: weights/histogram"));
  EXPECT_THAT(quick[8], ::testing::StartsWith("failed: Infinity in Histogram for: weights/histogram"));
  EXPECT_THAT(quick[9], ::testing::StartsWith("failed: Infinity in Histogram for: weights/histogram"));
}

}  // namespace
}  // namespace mlworker::tf
