// Histogram summaries of 32-bit floats, made quickly.
//
// The library's HistogramSummary kernel finds each value's bucket by a binary search over
// its ~3 000 bucket limits and asks the tensor for its element count on every value: on
// the final layer's weights (2048 x labels values, every training step) that is a fifth
// of a run that trains from kept bottlenecks. This kernel finds the bucket through a
// table indexed by the top 16 bits of the float (each such range holds at most one
// limit: a float range spans 2^-7 of its value, a bucket 10 %), then steps over the
// limits it passes - the same bucket the search finds, by construction.
//
// Everything else is the library's: the same limits (its default ones, made as it makes them), the
// same sums in the same order, the same encoding with runs of empty buckets collapsed,
// the same failures ("Nan in summary histogram for: <node>", "Infinity in Histogram for:
// <node>", "tags must be scalar", all InvalidArgument). A summary is the same bytes.
//
// The kernel is registered through the library's C kernel interface (tensorflow/c/kernels.h)
// and writes its summary with our own messages.
//
// Turn it off with the environment variable MLWORKER_LIBRARY_HISTOGRAMS set to anything
// but empty: nothing is registered, the library's kernel runs.
#pragma once

#include "tf/messages_export.h"

namespace mlworker::tf {

// Registers the kernel for HistogramSummary on 32-bit floats, ahead of the library's
// (a higher priority), once per process. Sessions created from then on use it; sessions
// already running keep the kernels they made. Does nothing when turned off.
MLWORKER_MESSAGES_EXPORT void use_quick_histogram_summaries();

}  // namespace mlworker::tf
