// Writes stand-in base networks as the model-download server holds them: under the
// output directory, each archive at its server path, a gzip tar whose top level holds
// the graph file.
//
//   models/image/imagenet/inception-2015-12-05.tgz       classify_image_graph_def.pb
//   models/mobilenet_v1_<V>_<S>_frozen.tgz               frozen_graph.pb
//   models/mobilenet_v1_<V>_<S>_quantized_frozen.tgz     quantized_frozen_graph.pb
//
// The layout is written down here on its own rather than taken from the worker's
// catalogue, so that a catalogue that strays from the server's layout fails the tests.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>

#include "common/files.h"
#include "support/archives.h"
#include "tf/stand_ins/stand_in_models.h"
#include "tool_flags.h"

namespace mlworker::tools {
namespace {

const char kUsage[] =
    "usage: make_base_networks --out DIR [--architectures NAME,...|all] [--full-size] [--seed 1]\n"
    "  NAME is inception_v3, mobilenet_<V>_<S> or mobilenet_<V>_<S>_quantized with V one of\n"
    "  1.0, 0.75, 0.50, 0.25 and S one of 224, 192, 160, 128. The default is inception_v3,\n"
    "  mobilenet_1.0_224 and mobilenet_1.0_224_quantized; all is every one of them.\n"
    "  --full-size gives the real networks' layers (random weights) instead of small ones.\n";

const char* const kVersions[] = {"1.0", "0.75", "0.50", "0.25"};
const char* const kSizes[] = {"224", "192", "160", "128"};

struct Archive {
  std::string path;        // below the server's root
  std::string graph_file;  // at the archive's top level
  tf::BaseNetworkSpec network;
};

std::optional<Archive> archive_for(const std::string& name) {
  if (name == "inception_v3") {
    return Archive{"models/image/imagenet/inception-2015-12-05.tgz",
                   "classify_image_graph_def.pb",
                   {tf::BaseNetworkFamily::inception_v3}};
  }
  for (const char* version : kVersions) {
    for (const char* size : kSizes) {
      const std::string variant = std::string(version) + "_" + size;
      tf::BaseNetworkSpec network;
      network.width_multiplier = std::stof(version);
      network.input_size = std::stoi(size);
      if (name == "mobilenet_" + variant) {
        network.family = tf::BaseNetworkFamily::mobilenet_v1;
        return Archive{"models/mobilenet_v1_" + variant + "_frozen.tgz", "frozen_graph.pb", network};
      }
      if (name == "mobilenet_" + variant + "_quantized") {
        network.family = tf::BaseNetworkFamily::mobilenet_v1_quantized;
        return Archive{"models/mobilenet_v1_" + variant + "_quantized_frozen.tgz", "quantized_frozen_graph.pb",
                       network};
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> every_architecture() {
  std::vector<std::string> names = {"inception_v3"};
  for (const char* suffix : {"", "_quantized"}) {
    for (const char* version : kVersions) {
      for (const char* size : kSizes) names.push_back(std::string("mobilenet_") + version + "_" + size + suffix);
    }
  }
  return names;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int run(int argc, char** argv) {
  ToolFlags flags(argc, argv, kUsage, {"full-size"});
  const std::string out = flags.required("out");
  auto names = flags.list("architectures", "inception_v3,mobilenet_1.0_224,mobilenet_1.0_224_quantized");
  const bool full_size = flags.is_set("full-size");
  const auto seed = static_cast<std::uint32_t>(flags.integer("seed", 1));
  flags.reject_unknown();
  if (names == std::vector<std::string>{"all"}) names = every_architecture();

  std::vector<Archive> archives;
  for (const auto& name : names) {
    auto archive = archive_for(name);
    if (!archive) flags.fail("unknown architecture " + name);
    archive->network.full_size = full_size;
    archive->network.seed = seed;
    archives.push_back(*archive);
  }

  for (const Archive& archive : archives) {
    const auto start = std::chrono::steady_clock::now();
    const std::string graph = tf::make_stand_in_base_network(archive.network);
    const double graph_seconds = seconds_since(start);
    const std::string bytes = testing::make_tgz({{archive.graph_file, graph}});
    const std::string path = path_join(out, archive.path);
    ensure_dir_exists(path.substr(0, path.find_last_of('/')));
    write_file_atomically(path, bytes);
    std::printf("%s: graph %zu bytes in %.2f s, archive %zu bytes, %.2f s in all\n", archive.path.c_str(), graph.size(),
                graph_seconds, bytes.size(), seconds_since(start));
  }
  return 0;
}

}  // namespace
}  // namespace mlworker::tools

extern "C" int mlworker_tool_make_base_networks(int argc, char** argv) {
  return mlworker::tools::run_tool("make_base_networks", mlworker::tools::run, argc, argv);
}
