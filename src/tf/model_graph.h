// A frozen classifier loaded for inference: the GraphDef of a file imported under a
// name prefix (node X of the file becomes <prefix>/X), and one session that serves every
// image of a job.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tf/tensor.h"

namespace mlworker::tf {

class FrozenModel {
 public:
  // Reads and parses the GraphDef in `path`, vets it (tf/graph_vetting.h) and imports it
  // under `prefix`.
  static FrozenModel load(const std::string& path, const std::string& prefix);
  // The same from the file's bytes, read before; `path` names the graph in failures.
  static FrozenModel load_bytes(const std::string& bytes, const std::string& path, const std::string& prefix);

  FrozenModel(FrozenModel&&) noexcept;
  FrozenModel& operator=(FrozenModel&&) noexcept;
  ~FrozenModel();

  bool has_operation(const std::string& name) const;

  // Starts the one session that run() uses.
  void open_session();

  // Each run() lasts at most `limit` (tf/session_run.h); kRunTimeLimit unless set.
  void set_run_limit(std::chrono::milliseconds limit);

  // Feeds `input` to output `input_index` of operation `input_op`, fetches output 0 of
  // `output_op`, and returns its values with all dimensions of size 1 dropped. A run that
  // reaches the time limit is a WorkerError naming the model's file and the limit.
  std::vector<float> run(const FloatTensor& input, const std::string& input_op, int input_index,
                         const std::string& output_op);

 private:
  struct State;
  explicit FrozenModel(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace mlworker::tf
