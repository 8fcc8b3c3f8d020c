// Base networks, images and graph readers shared by the tests of the training graph.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/files.h"
#include "support/temp_dir.h"
#include "tensorflow/cc/framework/scope.h"
#include "tensorflow/cc/ops/array_ops.h"
#include "tensorflow/cc/ops/const_op.h"
#include "tensorflow/core/framework/graph.pb.h"
#include "tensorflow/core/framework/tensor.h"
#include "tf/retrain_session.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"
#include "tf/status.h"
#include "tf/tensor.h"

namespace mlworker::tf::testing {

// A base network as the retrain code finds it: a file, and the names of its tensors.
struct BaseNetworkFile {
  std::string path;
  std::string resized_input;
  std::string bottleneck;
  int input_size = 0;
  int bottleneck_size = 0;
};

inline BaseNetworkFile write_stand_in(const mlworker::testing::TempDir& dir, BaseNetworkFamily family, int input_size) {
  BaseNetworkSpec spec;
  spec.family = family;
  spec.input_size = input_size;
  const bool inception = family == BaseNetworkFamily::inception_v3;
  const char* mobilenet_input = family == BaseNetworkFamily::mobilenet_v1_quantized ? "Placeholder:0" : "input:0";
  BaseNetworkFile file{dir / (inception ? "inception.pb" : "mobilenet.pb"), inception ? "Mul:0" : mobilenet_input,
                       inception ? "pool_3/_reshape:0" : "MobilenetV1/Predictions/Reshape:0", input_size,
                       inception ? 2048 : 1001};
  write_file_atomically(file.path, make_stand_in_base_network(spec));
  return file;
}

// A base network whose bottleneck is its input image, flattened: the float placeholder
// "image" [1, height, width, depth] reshaped into "flat" [1, height x width x depth].
// Through it a bottleneck shows the decoded image, or is any short vector a test wants.
inline BaseNetworkFile write_flat_image_network(const mlworker::testing::TempDir& dir, int height, int width,
                                                int depth) {
  namespace ops = tensorflow::ops;
  const tensorflow::Scope scope = tensorflow::Scope::NewRootScope();
  auto image = ops::Placeholder(scope.WithOpName("image"), tensorflow::DT_FLOAT,
                                ops::Placeholder::Shape({1, height, width, depth}));
  ops::Reshape(scope.WithOpName("flat"), image,
               ops::Const(scope.WithOpName("flat/shape"), {1, height * width * depth}));
  tensorflow::GraphDef graph;
  check_status(scope.ToGraphDef(&graph), "Cannot build the flat image network");
  BaseNetworkFile file{dir / "flat.pb", "image:0", "flat:0", height, height * width * depth};
  write_file_atomically(file.path, graph.SerializeAsString());
  return file;
}

inline std::unique_ptr<RetrainSession> open_session(const BaseNetworkFile& base, const InputSpec& input,
                                                    const FinalLayerSpec& layer,
                                                    const std::optional<Distortions>& distortions = std::nullopt) {
  auto graph = TrainingGraph::import_base_network(base.path);
  const GraphTensor resized = graph->tensor(base.resized_input);
  const GraphTensor bottleneck = graph->tensor(base.bottleneck);
  return std::make_unique<RetrainSession>(std::move(graph), resized, bottleneck, input, layer, distortions);
}

inline FinalLayerSpec layer_of(int class_count, int bottleneck_size, double learning_rate = 0.01,
                               const std::string& final_tensor_name = "final_result") {
  FinalLayerSpec layer;
  layer.class_count = class_count;
  layer.bottleneck_size = bottleneck_size;
  layer.learning_rate = learning_rate;
  layer.final_tensor_name = final_tensor_name;
  return layer;
}

// The same layer trained on fake-quantised values.
inline FinalLayerSpec quantized(FinalLayerSpec layer) {
  layer.quantize_layer = true;
  return layer;
}

inline std::string uniform_jpeg(int height, int width, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image image{height, width, 3, {}};
  for (int i = 0; i < height * width; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
  return encode_jpeg(image);
}

inline tensorflow::GraphDef parse_graph(const std::string& bytes) {
  tensorflow::GraphDef graph;
  if (!graph.ParseFromString(bytes)) throw WorkerError("not a GraphDef");
  return graph;
}

// Node name -> op type.
inline std::map<std::string, std::string> ops_by_name(const tensorflow::GraphDef& graph) {
  std::map<std::string, std::string> ops;
  for (const auto& node : graph.node()) ops[node.name()] = node.op();
  return ops;
}

inline const tensorflow::NodeDef& node_named(const tensorflow::GraphDef& graph, const std::string& name) {
  for (const auto& node : graph.node()) {
    if (node.name() == name) return node;
  }
  throw WorkerError("no node " + name);
}

// The float values of the Const node `name`.
inline std::vector<float> constant_values(const tensorflow::GraphDef& graph, const std::string& name) {
  const tensorflow::NodeDef& node = node_named(graph, name);
  if (node.op() != "Const") throw WorkerError(name + " is a " + node.op() + ", not a Const");
  tensorflow::Tensor tensor;
  if (!tensor.FromProto(node.attr().at("value").tensor())) throw WorkerError("bad tensor in " + name);
  const auto flat = tensor.flat<float>();
  return std::vector<float>(flat.data(), flat.data() + flat.size());
}

inline const std::string kWeights = "final_training_ops/weights/final_weights";
inline const std::string kBiases = "final_training_ops/biases/final_biases";

}  // namespace mlworker::tf::testing
