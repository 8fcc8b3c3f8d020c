// A test-only operation, TestOnlyNeverReturns, whose kernel never returns: a stand-in
// for a run that neither ends nor can be interrupted (a loop the library does not
// cancel, a kernel stuck in a library call), without a core spent on it. Compiled into the tests
// of the TensorFlow layer, and built as a library that end-to-end tests preload
// (LD_PRELOAD) into the worker, whose graph vetting then meets a registered operation
// that is on no list. Never part of the worker.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tensorflow/c/kernels.h"
#include "tensorflow/c/ops.h"
#include "tensorflow/c/tf_status.h"

namespace {

void* create_kernel(TF_OpKernelConstruction*) { return nullptr; }
void compute(void*, TF_OpKernelContext*) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
void delete_kernel(void*) {}
void no_outputs(TF_ShapeInferenceContext*, TF_Status*) {}

void check(TF_Status* status, const char* what) {
  if (TF_GetCode(status) == TF_OK) return;
  std::fprintf(stderr, "Cannot register %s: %s\n", what, TF_Message(status));
  std::abort();
}

// Registered as the library is loaded, before anything can build a graph with it.
const bool kRegistered = [] {
  TF_Status* status = TF_NewStatus();
  TF_OpDefinitionBuilder* op = TF_NewOpDefinitionBuilder("TestOnlyNeverReturns");
  // Stateful, so that no optimisation folds or drops it.
  TF_OpDefinitionBuilderSetIsStateful(op, true);
  TF_OpDefinitionBuilderSetShapeInferenceFunction(op, &no_outputs);
  TF_RegisterOpDefinition(op, status);
  check(status, "the operation TestOnlyNeverReturns");
  TF_RegisterKernelBuilder("NeverReturns",
                           TF_NewKernelBuilder("TestOnlyNeverReturns", "CPU", &create_kernel, &compute, &delete_kernel),
                           status);
  check(status, "the kernel of TestOnlyNeverReturns");
  TF_DeleteStatus(status);
  return true;
}();

}  // namespace
