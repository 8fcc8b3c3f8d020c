// What decides the values of a bottleneck, digested: two computations with the same
// digest give the same values bit for bit, so a value kept from one serves the other.
//
//   graph        every node the bottleneck tensor depends on, in name order, each with
//                its op, its inputs (control inputs sorted, each once) and its
//                attributes in key order with the op's defaults filled in (from the
//                library's registered operations), serialized deterministically by our
//                messages; attributes the runtime keeps for itself ("_...") and requested
//                devices are left out. The graph is read as its file holds it, so no
//                name prefix of an import enters. A user model and the base network it
//                was trained from give the same digest.
//   functions    every function of the graph's library those nodes can run
//                (tf/function_calls.h: calls, branches, nested calls, gradients), each
//                once and in name order: its body's nodes as the graph's nodes are, its
//                signature, attributes and results, and its gradient. Neither the
//                library's order nor a function no such node reaches changes the digest;
//                a graph without a library digests as if functions were not taken in.
//   preparation  the image's preparation (tf/image_preparation.h): its decoding and
//                resizing, the input size, the mean, and the last step, the retrain's
//                multiplication by the 32-bit reciprocal of the standard deviation or
//                the labelling job's division by it. The two agree for every pixel
//                exactly when that reciprocal is a power of two (then both are one exact
//                scaling), and only then do they share a digest.
//   kernels      the library's build (its version, the platform it was built for and its
//                file's name and size: Windows' DLL, built by MSVC, and Linux's library
//                give values that differ in the last digits, so an entry one kept is never
//                found by the other in a shared data directory), the CPU's identity and
//                feature flags (cpuid and
//                the state the system enables), the number of threads an operation may
//                use, and every setting of the environment that the library or its
//                oneDNN kernels read (TF_*, ONEDNN_*, DNNL_*, MKL_*, OMP_*, KMP_*), but
//                the library's log levels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/sha256.h"
#include "tf/graph_message.h"
#include "tf/image_preparation.h"
#include "tf/messages_export.h"

namespace mlworker::tf {

// Which build of the library computes: this process's by default.
struct LibraryBuild {
  std::string version;    // TF_Version()
  std::string platform;   // "linux" or "windows-msvc"
  std::string file_name;  // the file holding the library's C API, without its folder
  std::uint64_t file_size = 0;
};

// The build this process has loaded (read once).
MLWORKER_MESSAGES_EXPORT const LibraryBuild& this_library_build();

// The digest of computing `bottleneck_tensor` ("<node>:<index>", named as in `graph`)
// from JPEG bytes prepared as `preparation` says and fed to `input_tensor`. Nothing when
// the bottleneck depends on a stateful operation (a random draw, say), in the graph or in
// a function it runs, whose values no digest can promise. A bottleneck node the graph
// lacks is a WorkerError.
MLWORKER_MESSAGES_EXPORT std::optional<Sha256Digest> bottleneck_computation(
    const GraphMessage& graph, const std::string& input_tensor, const std::string& bottleneck_tensor,
    const ImagePreparation& preparation, const LibraryBuild& build = this_library_build());

// The kernels part alone, as text (for tests and the README's account of the key).
MLWORKER_MESSAGES_EXPORT std::string kernel_environment(const LibraryBuild& build = this_library_build());

}  // namespace mlworker::tf
