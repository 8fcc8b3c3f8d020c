#include "tf/model_graph.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "common/failure.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/public/session.h"
#include "tf/graph_vetting.h"
#include "tf/session_run.h"
#include "tf/status.h"

namespace mlworker::tf {

struct FrozenModel::State {
  std::string path;
  tensorflow::GraphDef graph_def;
  std::unordered_set<std::string> operations;
  std::unique_ptr<tensorflow::Session> session;
  std::chrono::milliseconds run_limit = kRunTimeLimit;
};

FrozenModel::FrozenModel(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrozenModel::FrozenModel(FrozenModel&&) noexcept = default;
FrozenModel& FrozenModel::operator=(FrozenModel&&) noexcept = default;
FrozenModel::~FrozenModel() = default;

FrozenModel FrozenModel::load(const std::string& path, const std::string& prefix) {
  return load_bytes(read_graph_file_bytes(path), path, prefix);
}

FrozenModel FrozenModel::load_bytes(const std::string& bytes, const std::string& path, const std::string& prefix) {
  const tensorflow::GraphDef file_graph = parse_vetted_graph(bytes, path);
  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  tensorflow::ImportGraphDefOptions options;
  options.prefix = prefix;
  check_status(tensorflow::ImportGraphDef(options, file_graph, &graph, nullptr), "Cannot import the graph in " + path);

  auto state = std::make_unique<State>();
  state->path = path;
  graph.ToGraphDef(&state->graph_def);
  for (const tensorflow::Node* node : graph.op_nodes()) state->operations.insert(node->name());
  return FrozenModel(std::move(state));
}

bool FrozenModel::has_operation(const std::string& name) const { return state_->operations.count(name) > 0; }

void FrozenModel::open_session() {
  state_->session.reset(tensorflow::NewSession(tensorflow::SessionOptions()));
  check_status(state_->session->Create(state_->graph_def), "Cannot start a session on " + state_->path);
}

void FrozenModel::set_run_limit(std::chrono::milliseconds limit) { state_->run_limit = limit; }

std::vector<float> FrozenModel::run(const FloatTensor& input, const std::string& input_op, int input_index,
                                    const std::string& output_op) {
  if (!state_->session) open_session();
  tensorflow::TensorShape shape;
  for (std::int64_t d : input.shape) shape.AddDim(d);
  tensorflow::Tensor fed(tensorflow::DT_FLOAT, shape);
  std::copy(input.values.begin(), input.values.end(), fed.flat<float>().data());
  std::vector<tensorflow::Tensor> outputs;
  check_status(run_within_limit(*state_->session, {{input_op + ":" + std::to_string(input_index), fed}},
                                {output_op + ":0"}, {}, &outputs, state_->run_limit, "the model " + state_->path),
               "Cannot run the model " + state_->path);
  const tensorflow::Tensor& result = outputs[0];
  if (result.dtype() != tensorflow::DT_FLOAT) throw WorkerError("The model's output " + output_op + " is not float");
  const auto flat = result.flat<float>();
  return std::vector<float>(flat.data(), flat.data() + flat.size());
}

}  // namespace mlworker::tf
