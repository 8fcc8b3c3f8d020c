// A frozen classifier loaded for inference: the GraphDef of a file imported under the
// name prefix "import" (node X of the file becomes import/X, which failures name), and
// one session that serves every image of a job.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "tf/bottleneck_computation.h"
#include "tf/tensor.h"

namespace mlworker::tf {

class FrozenModel {
 public:
  // Reads and parses the GraphDef in `path`, vets it (tf/graph_vetting.h) and imports it.
  static FrozenModel load(const std::string& path);
  // The same from the file's bytes, read before; `path` names the graph in failures.
  static FrozenModel load_bytes(const std::string& bytes, const std::string& path);

  FrozenModel(FrozenModel&&) noexcept;
  FrozenModel& operator=(FrozenModel&&) noexcept;
  ~FrozenModel();

  bool has_operation(const std::string& name) const;
  // The name that node `node` of the file has in this graph: import/<node>.
  std::string imported_name(const std::string& node) const;

  // Starts the one session that run() uses.
  void open_session();

  // Each run() lasts at most `limit` (tf/session_run.h); run_time_limit() unless set.
  void set_run_limit(std::chrono::milliseconds limit);

  // Feeds `input` to output `input_index` of operation `input_op`, fetches output 0 of
  // `output_op`, and returns its values with all dimensions of size 1 dropped. A run that
  // reaches the time limit is a WorkerError naming the model's file and the limit.
  std::vector<float> run(const FloatTensor& input, const std::string& input_op, int input_index,
                         const std::string& output_op);

  // A tensor whose values decide the output alone: a float output of fully known shape
  // through which every path from the input operation to the output passes, so that
  // feeding it gives what a run from the input would.
  struct Cut {
    std::string tensor;  // "<operation>:<index>", prefixed
    std::vector<std::int64_t> shape;
    std::size_t value_count = 0;
  };
  // `tensor` as named in the file (no prefix) when it is such a cut between `input_op`
  // and `output_op` (both prefixed); nothing otherwise.
  std::optional<Cut> cut_between(const std::string& input_op, const std::string& tensor,
                                 const std::string& output_op) const;

  // The digest of computing the cut's values from JPEG bytes prepared as `preparation`
  // says and fed to output `input_index` of `input_op` (tf/bottleneck_computation.h).
  std::optional<Sha256Digest> cut_computation(const Cut& cut, const std::string& input_op, int input_index,
                                              const ImagePreparation& preparation) const;

  // run(), fetching the cut's values in the same run: {output, cut values}.
  std::pair<std::vector<float>, std::vector<float>> run_through(const FloatTensor& input, const std::string& input_op,
                                                                int input_index, const Cut& cut,
                                                                const std::string& output_op);

  // The output computed from the cut's values alone (cut.value_count of them).
  std::vector<float> run_from(const Cut& cut, const std::vector<float>& values, const std::string& output_op);

 private:
  struct State;
  explicit FrozenModel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mlworker::tf
