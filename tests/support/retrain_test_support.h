// Base networks, images and graph readers shared by the tests of the training graph.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/files.h"
#include "support/graph_messages.h"
#include "support/image_preparations.h"
#include "support/temp_dir.h"
#include "tf/library_graph.h"
#include "tf/library_tensor.h"
#include "tf/operation_builder.h"
#include "tf/proto/graph.pb.h"
#include "tf/retrain_session.h"
#include "tf/stand_ins/jpeg_encoding.h"
#include "tf/stand_ins/stand_in_models.h"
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
  Graph graph;
  const TF_Output image = OperationBuilder(graph, "Placeholder", "image")
                              .type_attr("dtype", TF_FLOAT)
                              .shape_attr("shape", {1, height, width, depth})
                              .finish_output();
  const TF_Output shape = add_constant(graph, "flat/shape", Tensor::of_ints({2}, {1, height * width * depth}));
  OperationBuilder(graph, "Reshape", "flat").input(image).input(shape).finish();
  BaseNetworkFile file{dir / "flat.pb", "image:0", "flat:0", height, height * width * depth};
  write_file_atomically(file.path, graph.graph_def());
  return file;
}

inline std::unique_ptr<RetrainSession> open_session(const BaseNetworkFile& base, const ImagePreparation& input,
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

// Node name -> op type.
inline std::map<std::string, std::string> ops_by_name(const tfproto::GraphDef& graph) {
  std::map<std::string, std::string> ops;
  for (const auto& node : graph.node()) ops[node.name()] = node.op();
  return ops;
}

inline const std::string kWeights = "final_training_ops/weights/final_weights";
inline const std::string kBiases = "final_training_ops/biases/final_biases";

}  // namespace mlworker::tf::testing
