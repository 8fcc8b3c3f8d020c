#include "tf/model_graph.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "common/failure.h"
#include "common/tensor_name.h"
#include "tensorflow/core/common_runtime/graph_constructor.h"
#include "tensorflow/core/common_runtime/shape_refiner.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/public/session.h"
#include "tf/graph_vetting.h"
#include "tf/session_run.h"
#include "tf/status.h"
#include "tf/vetted_graph.h"

namespace mlworker::tf {

namespace {

// What shape inference knows of one output of an operation.
struct OutputShape {
  tensorflow::DataType type = tensorflow::DT_INVALID;
  std::optional<std::vector<std::int64_t>> dims;  // when fully known
};

std::vector<OutputShape> shapes_of_outputs(const tensorflow::Node& node, tensorflow::ShapeRefiner& refiner) {
  std::vector<OutputShape> shapes(static_cast<std::size_t>(node.num_outputs()));
  tensorflow::shape_inference::InferenceContext* context = refiner.GetContext(&node);
  for (int i = 0; i < node.num_outputs(); ++i) {
    OutputShape& shape = shapes[static_cast<std::size_t>(i)];
    shape.type = node.output_type(i);
    if (context == nullptr || !context->FullyDefined(context->output(i))) continue;
    const tensorflow::shape_inference::ShapeHandle handle = context->output(i);
    std::vector<std::int64_t> dims;
    for (int d = 0; d < context->Rank(handle); ++d) dims.push_back(context->Value(context->Dim(handle, d)));
    shape.dims = std::move(dims);
  }
  return shapes;
}

std::vector<float> float_values(const tensorflow::Tensor& tensor, const std::string& what) {
  if (tensor.dtype() != tensorflow::DT_FLOAT) throw WorkerError(what + " is not float");
  const auto flat = tensor.flat<float>();
  return std::vector<float>(flat.data(), flat.data() + flat.size());
}

}  // namespace

struct FrozenModel::State {
  std::string path;
  // The imported graph, until the session takes it.
  std::unique_ptr<tensorflow::GraphDef> graph_def = std::make_unique<tensorflow::GraphDef>();
  // The file's graph as our messages read it: its names are the imported ones without
  // the prefix.
  std::shared_ptr<const GraphMessage> file_graph;
  std::unordered_set<std::string> operations;
  std::unordered_map<std::string, std::vector<OutputShape>> output_shapes;  // by operation
  OwnedSession session;
  std::chrono::milliseconds run_limit = run_time_limit();
  std::string prefix;

  void open_session();
  std::string in_file(const std::string& name) const {
    return name.compare(0, prefix.size(), prefix) == 0 ? name.substr(prefix.size()) : name;
  }
  std::vector<tensorflow::Tensor> run(const std::vector<std::pair<std::string, tensorflow::Tensor>>& feeds,
                                      const std::vector<std::string>& fetches);
};

void FrozenModel::State::open_session() {
  if (session) return;
  session = new_session(network_session_options(), path);
  check_status(session->Create(*graph_def), "Cannot start a session on " + path);
  // The session keeps a graph of its own.
  graph_def.reset();
}

std::vector<tensorflow::Tensor> FrozenModel::State::run(
    const std::vector<std::pair<std::string, tensorflow::Tensor>>& feeds, const std::vector<std::string>& fetches) {
  if (!session) open_session();
  std::vector<tensorflow::Tensor> fetched;
  check_status(run_within_limit(*session, feeds, fetches, {}, &fetched, run_limit, "the model " + path),
               "Cannot run the model " + path);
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
  auto state = std::make_unique<State>();
  tensorflow::Graph graph(tensorflow::OpRegistry::Global());
  {
    VettedGraph file_graph = read_vetted_graph(bytes, path);
    state->file_graph = std::move(file_graph.message);
    tensorflow::ImportGraphDefOptions options;
    options.prefix = prefix;
    tensorflow::ShapeRefiner refiner(file_graph.library_def.versions().producer(), graph.op_registry());
    check_status(tensorflow::ImportGraphDef(options, file_graph.library_def, &graph, &refiner),
                 "Cannot import the graph in " + path);
    for (const tensorflow::Node* node : graph.op_nodes()) {
      state->output_shapes.emplace(node->name(), shapes_of_outputs(*node, refiner));
    }
  }

  state->path = path;
  // The library puts a slash between the prefix and a node's name.
  state->prefix = prefix.empty() || prefix.back() == '/' ? prefix : prefix + "/";
  graph.ToGraphDef(state->graph_def.get());
  for (const tensorflow::Node* node : graph.op_nodes()) state->operations.insert(node->name());
  return FrozenModel(std::move(state));
}

bool FrozenModel::has_operation(const std::string& name) const { return state_->operations.count(name) > 0; }

std::string FrozenModel::imported_name(const std::string& node) const { return state_->prefix + node; }

void FrozenModel::open_session() { state_->open_session(); }

void FrozenModel::set_run_limit(std::chrono::milliseconds limit) { state_->run_limit = limit; }

namespace {

tensorflow::Tensor float_tensor(const std::vector<std::int64_t>& dims, const std::vector<float>& values) {
  tensorflow::TensorShape shape;
  for (std::int64_t d : dims) shape.AddDim(d);
  tensorflow::Tensor tensor(tensorflow::DT_FLOAT, shape);
  if (static_cast<std::size_t>(tensor.NumElements()) != values.size()) {
    throw WorkerError("A tensor of " + shape.DebugString() + " cannot hold " + std::to_string(values.size()) +
                      " values");
  }
  std::copy(values.begin(), values.end(), tensor.flat<float>().data());
  return tensor;
}

}  // namespace

std::vector<float> FrozenModel::run(const FloatTensor& input, const std::string& input_op, int input_index,
                                    const std::string& output_op) {
  const std::vector<tensorflow::Tensor> outputs = state_->run(
      {{input_op + ":" + std::to_string(input_index), float_tensor(input.shape, input.values)}}, {output_op + ":0"});
  return float_values(outputs[0], "The model's output " + output_op);
}

std::optional<FrozenModel::Cut> FrozenModel::cut_between(const std::string& input_op, const std::string& tensor,
                                                         const std::string& output_op) const {
  const TensorNameParts parts = split_tensor_name(tensor);
  const std::optional<int> index = parts.index_text ? parse_output_index(*parts.index_text) : std::optional<int>(0);
  if (!index || *index < 0) return std::nullopt;
  const std::string node = state_->prefix + parts.node;
  const auto found = state_->output_shapes.find(node);
  if (found == state_->output_shapes.end() || static_cast<std::size_t>(*index) >= found->second.size())
    return std::nullopt;
  const OutputShape& shape = found->second[static_cast<std::size_t>(*index)];
  if (shape.type != tensorflow::DT_FLOAT || !shape.dims) return std::nullopt;
  Cut cut{node + ":" + std::to_string(*index), *shape.dims, 1};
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
                                                         const Preparation& preparation) const {
  const State& s = *state_;
  return bottleneck_computation(*s.file_graph, s.in_file(input_op) + ":" + std::to_string(input_index),
                                s.in_file(cut.tensor), preparation);
}

std::pair<std::vector<float>, std::vector<float>> FrozenModel::run_through(const FloatTensor& input,
                                                                           const std::string& input_op, int input_index,
                                                                           const Cut& cut,
                                                                           const std::string& output_op) {
  const std::vector<tensorflow::Tensor> outputs =
      state_->run({{input_op + ":" + std::to_string(input_index), float_tensor(input.shape, input.values)}},
                  {output_op + ":0", cut.tensor});
  return {float_values(outputs[0], "The model's output " + output_op), float_values(outputs[1], cut.tensor)};
}

std::vector<float> FrozenModel::run_from(const Cut& cut, const std::vector<float>& values,
                                         const std::string& output_op) {
  const std::vector<tensorflow::Tensor> outputs =
      state_->run({{cut.tensor, float_tensor(cut.shape, values)}}, {output_op + ":0"});
  return float_values(outputs[0], "The model's output " + output_op);
}

}  // namespace mlworker::tf
