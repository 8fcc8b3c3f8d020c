// A test-only operation, TestOnlyNeverReturns, whose kernel never returns: a stand-in
// for a run that neither ends nor can be interrupted (a loop the library does not
// cancel, a kernel stuck in a library call), without a core spent on it. Compiled into the tests
// of the TensorFlow layer, and built as a library that end-to-end tests preload
// (LD_PRELOAD) into the worker, whose graph vetting then meets a registered operation
// that is on no list. Never part of the worker.
#include <chrono>
#include <thread>

#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace {

class NeverReturns : public tensorflow::OpKernel {
 public:
  explicit NeverReturns(tensorflow::OpKernelConstruction* context) : OpKernel(context) {}
  void Compute(tensorflow::OpKernelContext*) override {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
};

}  // namespace

// Stateful, so that no optimisation folds or drops it.
REGISTER_OP("TestOnlyNeverReturns").SetIsStateful().SetShapeFn(tensorflow::shape_inference::NoOutputs);
REGISTER_KERNEL_BUILDER(Name("TestOnlyNeverReturns").Device(tensorflow::DEVICE_CPU), NeverReturns);
