// The benchmarks' training sessions: the Inception v3 stand-in (small, or the full-size
// one with the real layer shapes) written into a scratch directory, imported, with a
// final layer of the given labels on its 2048-value bottleneck.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/files.h"
#include "support/image_preparations.h"
#include "support/temp_dir.h"
#include "tf/retrain_session.h"
#include "tf/stand_ins/stand_in_models.h"
#include "tf/training_graph.h"

namespace mlworker::bench {

inline constexpr int kInceptionBottleneckSize = 2048;

inline std::unique_ptr<tf::RetrainSession> open_inception(const testing::TempDir& dir, bool full_size, int labels,
                                                          const std::optional<tf::Distortions>& distortions = {},
                                                          bool quantize_layer = false) {
  const std::string path = dir / (full_size ? "inception_full.pb" : "inception_small.pb");
  write_file_atomically(path, tf::make_stand_in_base_network(
                                  tf::BaseNetworkSpec{tf::BaseNetworkFamily::inception_v3, 1.0f, 0, full_size}));
  auto graph = tf::TrainingGraph::import_base_network(path);
  const tf::GraphTensor resized = graph->tensor("Mul:0");
  const tf::GraphTensor bottleneck = graph->tensor("pool_3/_reshape:0");
  tf::FinalLayerSpec layer;
  layer.class_count = labels;
  layer.bottleneck_size = kInceptionBottleneckSize;
  layer.quantize_layer = quantize_layer;
  return std::make_unique<tf::RetrainSession>(std::move(graph), resized, bottleneck,
                                              tf::testing::retrain_preparation(299, 299, 3, 128, 128), layer,
                                              distortions);
}

}  // namespace mlworker::bench
