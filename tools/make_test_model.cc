// Writes a user model directory (model_graph.pb, labels.txt, model.json) holding a
// stand-in classifier whose confidences follow from an image's mean colour, so that the
// labelling job can be run and checked without training anything.
//
// Each label's confidence is sigmoid(w_r * r + w_g * g + w_b * b + bias), where r, g, b
// are the image's prepared channel values averaged over all pixels.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>

#include "common/files.h"
#include "common/json_text.h"
#include "host/user_model.h"
#include "tf/stand_ins/stand_in_models.h"
#include "tool_flags.h"

namespace mlworker::tools {
namespace {

const char kUsage[] =
    "usage: make_test_model --dir DIR [--size 299] [--mean 128] [--std 128] [--input Mul:0]\n"
    "                       [--final final_result] [--labels red,green,blue] [--model-name NAME]\n"
    "  --labels  names, each optionally with weights: name=w_r:w_g:w_b:bias. Without weights a\n"
    "            name must be one of red, green, blue, bright, dark: a clearly red image scores\n"
    "            about 0.998 on red and 0.002 on green and blue.\n";

// Weights for images prepared to about [-1, 1] per channel.
const std::map<std::string, tf::ClassifierOutput>& known_labels() {
  static const std::map<std::string, tf::ClassifierOutput> labels = {
      {"red", {{4, -2, -2}, -2}},  {"green", {{-2, 4, -2}, -2}}, {"blue", {{-2, -2, 4}, -2}},
      {"bright", {{2, 2, 2}, -3}}, {"dark", {{-2, -2, -2}, -3}},
  };
  return labels;
}

std::pair<std::string, tf::ClassifierOutput> parse_label(const std::string& item, ToolFlags& flags) {
  const auto equals = item.find('=');
  const std::string name = item.substr(0, equals);
  if (equals == std::string::npos) {
    const auto known = known_labels().find(name);
    if (known == known_labels().end()) flags.fail("label " + name + " needs weights: " + name + "=w_r:w_g:w_b:bias");
    return {name, known->second};
  }
  float numbers[4];
  if (std::sscanf(item.c_str() + equals + 1, "%f:%f:%f:%f", &numbers[0], &numbers[1], &numbers[2], &numbers[3]) != 4) {
    flags.fail("cannot read the weights of label " + item);
  }
  return {name, {{numbers[0], numbers[1], numbers[2]}, numbers[3]}};
}

// 128 is written as the integer 128, as the retrain job writes it; 127.5 as a real.
Json number(double value) {
  if (value == std::floor(value) && std::fabs(value) < 1e15) return static_cast<long long>(value);
  return value;
}

int run(int argc, char** argv) {
  ToolFlags flags(argc, argv, kUsage);
  const std::string dir = flags.required("dir");
  const int size = static_cast<int>(flags.integer("size", 299));
  const double mean = flags.real("mean", 128);
  const double std_dev = flags.real("std", 128);
  const std::string input = flags.text("input", "Mul:0");
  const std::string final_tensor_name = flags.text("final", "final_result");
  const std::string model_name = flags.text("model-name", "Colour test classifier");
  const auto label_items = flags.list("labels", "red,green,blue");
  flags.reject_unknown();

  tf::TestClassifierSpec spec;
  const auto colon = input.find(':');
  spec.input_node = input.substr(0, colon);
  if (colon != std::string::npos) {
    char* end = nullptr;
    spec.input_output_index = static_cast<int>(std::strtol(input.c_str() + colon + 1, &end, 10));
    if (*end || end == input.c_str() + colon + 1) flags.fail("--input takes node:index, not " + input);
  }
  spec.height = spec.width = size;
  spec.final_tensor_name = final_tensor_name;
  std::string labels;
  for (const auto& item : label_items) {
    auto [name, output] = parse_label(item, flags);
    labels += name + "\n";
    spec.outputs.push_back(output);
  }
  if (spec.outputs.empty()) flags.fail("--labels needs at least one label");

  Json description;
  description["graph_file_name"] = kModelGraphFile;
  description["model_dir_name"] = dir.substr(dir.find_last_of('/') + 1);
  description["model_name"] = model_name;
  description["bottleneck_tensor_name"] = "mean_colour:0";
  description["bottleneck_tensor_size"] = 3;
  description["input_width"] = size;
  description["input_height"] = size;
  description["input_depth"] = 3;
  description["resized_input_tensor_name"] = input;
  description["input_mean"] = number(mean);
  description["input_std"] = number(std_dev);
  description["quantize_layer"] = false;
  description["final_tensor_name"] = final_tensor_name;
  description["architecture"] = "colour_test_classifier";
  description["accuracy"] = 1.0;
  description["accuracy_N"] = 0;

  ensure_dir_exists(dir);
  write_file_atomically(path_join(dir, kModelGraphFile), tf::make_test_classifier_graph(spec));
  write_file_atomically(path_join(dir, kLabelsFile), labels);
  write_file_atomically(path_join(dir, kModelJsonFile), to_json_text(description));
  std::cout << "Wrote a classifier of " << spec.outputs.size() << " labels to " << dir << "\n";
  return 0;
}

}  // namespace
}  // namespace mlworker::tools

extern "C" int mlworker_tool_make_test_model(int argc, char** argv) {
  return mlworker::tools::run_tool("make_test_model", mlworker::tools::run, argc, argv);
}
