#include "tf/model_graph.h"

#include <deque>
#include <unordered_set>

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tf/graph_vetting.h"
#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/session_run.h"

namespace mlworker::tf {

struct FrozenModel::State {
  std::string path;
  Graph graph;
  std::unique_ptr<Session> session;
  std::chrono::milliseconds run_limit = run_time_limit();
  std::string prefix;

  void open_session();
  std::vector<Tensor> run(std::vector<std::pair<std::string, Tensor>> feeds, const std::vector<std::string>& fetches);
};

void FrozenModel::State::open_session() {
  session = std::make_unique<Session>(graph, network_session_config(), "Cannot start a session on " + path);
}

std::vector<Tensor> FrozenModel::State::run(std::vector<std::pair<std::string, Tensor>> feeds,
                                            const std::vector<std::string>& fetches) {
  if (!session) open_session();
  const std::string failure = "Cannot run the model " + path;
  std::vector<Feed> inputs;
  std::vector<TF_Output> outputs;
  try {
    for (auto& [name, value] : feeds) inputs.push_back({graph.output(name), std::move(value)});
    for (const std::string& fetch : fetches) outputs.push_back(graph.output(fetch));
  } catch (const WorkerError& e) {
    throw WorkerError(failure + ": " + e.what());
  }
  std::vector<Tensor> fetched;
  run_within_limit(*session, std::move(inputs), outputs, {}, &fetched, run_limit, "the model " + path).check(failure);
  return fetched;
}

FrozenModel::FrozenModel(std::unique_ptr<State> state) : state_(std::move(state)) {}
FrozenModel::FrozenModel(FrozenModel&&) noexcept = default;
FrozenModel& FrozenModel::operator=(FrozenModel&&) noexcept = default;
FrozenModel::~FrozenModel() = default;

FrozenModel FrozenModel::load(const std::string& path, const std::string& prefix) {
  return load_bytes(read_graph_file_bytes(path), path, prefix);
}

FrozenModel FrozenModel::load_bytes(const std::string& bytes, const std::string& path, const std::string& prefix) {
  // Vetting reads the graph without changing it: the file's bytes are what is imported.
  parse_vetted_graph(bytes, path);
  auto state = std::make_unique<State>();
  state->path = path;
  state->graph.import(bytes, prefix, "Cannot import the graph in " + path);
  // The library puts a slash between the prefix and a node's name.
  state->prefix = prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
  return FrozenModel(std::move(state));
}

bool FrozenModel::has_operation(const std::string& name) const { return state_->graph.find(name) != nullptr; }

std::string FrozenModel::imported_name(const std::string& node) const { return state_->prefix + node; }

void FrozenModel::open_session() { state_->open_session(); }

void FrozenModel::set_run_limit(std::chrono::milliseconds limit) { state_->run_limit = limit; }

namespace {

bool same_output(TF_Output a, TF_Output b) { return a.oper == b.oper && a.index == b.index; }

// Whether a path from `input` to `output` goes around `cut`: walking back from the
// output without crossing the cut reaches the input.
bool path_around(TF_Operation* input, TF_Output cut, TF_Operation* output) {
  std::unordered_set<TF_Operation*> seen = {output};
  std::deque<TF_Operation*> pending = {output};
  while (!pending.empty()) {
    TF_Operation* operation = pending.front();
    pending.pop_front();
    if (operation == input) return true;
    const int inputs = TF_OperationNumInputs(operation);
    for (int i = 0; i < inputs; ++i) {
      const TF_Output source = TF_OperationInput({operation, i});
      if (same_output(source, cut)) continue;
      if (seen.insert(source.oper).second) pending.push_back(source.oper);
    }
    std::vector<TF_Operation*> controls(static_cast<std::size_t>(TF_OperationNumControlInputs(operation)));
    TF_OperationGetControlInputs(operation, controls.data(), static_cast<int>(controls.size()));
    for (TF_Operation* control : controls) {
      if (seen.insert(control).second) pending.push_back(control);
    }
  }
  return false;
}

}  // namespace

std::vector<float> FrozenModel::run(const FloatTensor& input, const std::string& input_op, int input_index,
                                    const std::string& output_op) {
  std::vector<std::pair<std::string, Tensor>> feeds;
  feeds.emplace_back(input_op + ":" + std::to_string(input_index), Tensor::of_floats(input.shape, input.values));
  return state_->run(std::move(feeds), {output_op + ":0"})[0].float_values("The model's output " + output_op);
}

std::optional<FrozenModel::Cut> FrozenModel::cut_between(const std::string& input_op, const std::string& tensor,
                                                         const std::string& output_op) const {
  const TensorNameParts parts = split_tensor_name(tensor);
  const std::optional<int> index = parts.index_text ? parse_output_index(*parts.index_text) : std::optional<int>(0);
  if (!index || *index < 0) return std::nullopt;
  const Graph& graph = state_->graph;
  TF_Operation* node = graph.find(state_->prefix + parts.node);
  if (node == nullptr || *index >= TF_OperationNumOutputs(node)) return std::nullopt;
  const TF_Output output{node, *index};
  if (TF_OperationOutputType(output) != TF_FLOAT) return std::nullopt;
  const std::optional<std::vector<std::int64_t>> shape = graph.shape_of(output);
  if (!shape) return std::nullopt;
  Cut cut{tensor_name(output), *shape, 1};
  for (const std::int64_t d : cut.shape) {
    if (d < 1 || cut.value_count > (std::size_t{1} << 30) / static_cast<std::size_t>(d)) return std::nullopt;
    cut.value_count *= static_cast<std::size_t>(d);
  }
  TF_Operation* input = graph.find(input_op);
  TF_Operation* last = graph.find(output_op);
  if (input != nullptr && last != nullptr && path_around(input, output, last)) return std::nullopt;
  return cut;
}

std::optional<Sha256Digest> FrozenModel::cut_computation(const Cut& cut, const std::string& input_op, int input_index,
                                                         const Preparation& preparation) const {
  tensorflow::GraphDef imported;
  if (!imported.ParseFromString(state_->graph.graph_def()))
    throw WorkerError("Cannot read back the graph of " + state_->path);
  return bottleneck_computation(imported, state_->prefix, input_op + ":" + std::to_string(input_index), cut.tensor,
                                preparation);
}

std::pair<std::vector<float>, std::vector<float>> FrozenModel::run_through(const FloatTensor& input,
                                                                           const std::string& input_op, int input_index,
                                                                           const Cut& cut,
                                                                           const std::string& output_op) {
  std::vector<std::pair<std::string, Tensor>> feeds;
  feeds.emplace_back(input_op + ":" + std::to_string(input_index), Tensor::of_floats(input.shape, input.values));
  const std::vector<Tensor> outputs = state_->run(std::move(feeds), {output_op + ":0", cut.tensor});
  return {outputs[0].float_values("The model's output " + output_op), outputs[1].float_values(cut.tensor)};
}

std::vector<float> FrozenModel::run_from(const Cut& cut, const std::vector<float>& values,
                                         const std::string& output_op) {
  std::vector<std::pair<std::string, Tensor>> feeds;
  feeds.emplace_back(cut.tensor, Tensor::of_floats(cut.shape, values));
  return state_->run(std::move(feeds), {output_op + ":0"})[0].float_values("The model's output " + output_op);
}

}  // namespace mlworker::tf
