#include "tf/model_graph.h"

#include <string_view>

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tf/graph_message.h"
#include "tf/graph_vetting.h"
#include "tf/library_graph.h"
#include "tf/library_session.h"
#include "tf/library_tensor.h"
#include "tf/session_run.h"

namespace mlworker::tf {

// The library puts a slash between the prefix and a node's name.
constexpr char kImportPrefix[] = "import";
constexpr char kImportedNamePrefix[] = "import/";

struct FrozenModel::State {
  std::string path;
  // The file's graph as our messages read it: its names are the imported ones without
  // the prefix.
  std::shared_ptr<const GraphMessage> file_graph;
  Graph graph;
  std::unique_ptr<Session> session;
  std::chrono::milliseconds run_limit = run_time_limit();

  void open_session();
  std::string in_file(const std::string& name) const {
    const std::string_view prefix = kImportedNamePrefix;
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
  }
  std::vector<Tensor> run(std::vector<std::pair<std::string, Tensor>> feeds, const std::vector<std::string>& fetches);
};

void FrozenModel::State::open_session() {
  if (session) return;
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

FrozenModel FrozenModel::load(const std::string& path) { return load_bytes(read_graph_file_bytes(path), path); }

FrozenModel FrozenModel::load_bytes(const std::string& bytes, const std::string& path) {
  auto state = std::make_unique<State>();
  // Vetting reads the graph without changing it: the file's bytes are what is imported.
  state->file_graph = std::make_shared<const GraphMessage>(parse_vetted_graph(bytes, path));
  state->path = path;
  state->graph.import(bytes, kImportPrefix, "Cannot import the graph in " + path, "Cannot parse the graph in " + path);
  return FrozenModel(std::move(state));
}

bool FrozenModel::has_operation(const std::string& name) const { return state_->graph.find(name) != nullptr; }

std::string FrozenModel::imported_name(const std::string& node) const { return kImportedNamePrefix + node; }

void FrozenModel::open_session() { state_->open_session(); }

void FrozenModel::set_run_limit(std::chrono::milliseconds limit) { state_->run_limit = limit; }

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
  TF_Operation* node = graph.find(kImportedNamePrefix + parts.node);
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
  const State& s = *state_;
  if (!every_path_passes_through(*s.file_graph, s.in_file(input_op), s.in_file(cut.tensor), s.in_file(output_op)))
    return std::nullopt;
  return cut;
}

std::optional<Sha256Digest> FrozenModel::cut_computation(const Cut& cut, const std::string& input_op, int input_index,
                                                         const ImagePreparation& preparation) const {
  const State& s = *state_;
  return bottleneck_computation(*s.file_graph, s.in_file(input_op) + ":" + std::to_string(input_index),
                                s.in_file(cut.tensor), preparation);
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
