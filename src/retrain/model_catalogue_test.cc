#include "retrain/model_catalogue.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "support/captured_console.h"
#include "support/failure_text.h"

namespace mlworker::retrain {
namespace {

const std::string kServer = "http://127.0.0.1:8123";

// The record of `name`; what the lookup logged goes to `log` when one is given.
std::optional<Architecture> info_for(const std::string& name, std::string* log = nullptr) {
  testing::CapturedConsole console;
  auto info = find_architecture(name, console);
  if (log) *log = console.log();
  return info;
}

// The record of `name` in its JSON text form, with data_url on kServer.
std::string record_text(const std::string& name) {
  const std::optional<Architecture> info = info_for(name);
  return info ? to_json_text(info->to_json(kServer)) : "<refused>";
}

TEST(ModelCatalogue, InceptionRecordWholeInOrderWithIntegerMeanAndStd) {
  EXPECT_EQ(record_text("inception_v3"),
            R"({"data_url": "http://127.0.0.1:8123/models/image/imagenet/inception-2015-12-05.tgz", )"
            R"("package_model_file": "classify_image_graph_def.pb", "graph_file_name": "classify_image_graph_def.pb", )"
            R"("model_dir_name": "system/inception_v3", "model_name": "Inception v3", )"
            R"("bottleneck_tensor_name": "pool_3/_reshape:0", "bottleneck_tensor_size": 2048, )"
            R"("input_width": 299, "input_height": 299, "input_depth": 3, "resized_input_tensor_name": "Mul:0", )"
            R"("input_mean": 128, "input_std": 128, "quantize_layer": false})");
}

TEST(ModelCatalogue, LookupIgnoresLetterCase) {
  EXPECT_EQ(record_text("Inception_V3"), record_text("inception_v3"));
  EXPECT_EQ(record_text("MobileNet_0.75_192_QUANTIZED"), record_text("mobilenet_0.75_192_quantized"));
  EXPECT_NE(record_text("mobilenet_0.75_192_quantized"), "<refused>");
}

TEST(ModelCatalogue, FloatMobilenetRecord) {
  EXPECT_EQ(record_text("mobilenet_1.0_224"),
            R"({"data_url": "http://127.0.0.1:8123/models/mobilenet_v1_1.0_224_frozen.tgz", )"
            R"("package_model_file": "frozen_graph.pb", "graph_file_name": "frozen_graph.pb", )"
            R"("model_dir_name": "system/mobilenet_v1_1.0_224", "model_name": "Mobilenet v1 1.0 - 224 x 224", )"
            R"("bottleneck_tensor_name": "MobilenetV1/Predictions/Reshape:0", "bottleneck_tensor_size": 1001, )"
            R"("input_width": 224, "input_height": 224, "input_depth": 3, "resized_input_tensor_name": "input:0", )"
            R"("input_mean": 127.5, "input_std": 127.5, "quantize_layer": false})");
}

TEST(ModelCatalogue, QuantizedMobilenetRecordHasNoSystemDirectory) {
  EXPECT_EQ(record_text("mobilenet_0.25_128_quantized"),
            R"({"data_url": "http://127.0.0.1:8123/models/mobilenet_v1_0.25_128_quantized_frozen.tgz", )"
            R"("package_model_file": "quantized_frozen_graph.pb", "graph_file_name": "quantized_frozen_graph.pb", )"
            R"("model_dir_name": "mobilenet_v1_0.25_128_quantized_frozen", )"
            R"("model_name": "Mobilenet v1 0.25 - 128 x 128 - quantized", )"
            R"("bottleneck_tensor_name": "MobilenetV1/Predictions/Reshape:0", "bottleneck_tensor_size": 1001, )"
            R"("input_width": 128, "input_height": 128, "input_depth": 3, )"
            R"("resized_input_tensor_name": "Placeholder:0", "input_mean": 127.5, "input_std": 127.5, )"
            R"("quantize_layer": true})");
}

TEST(ModelCatalogue, EveryVersionAndSizeIsKnownAndTheSizeIsAnInteger) {
  for (const char* version : {"1.0", "0.75", "0.50", "0.25"}) {
    for (const int size : {224, 192, 160, 128}) {
      const std::string name = std::string("mobilenet_") + version + "_" + std::to_string(size);
      const auto info = info_for(name);
      ASSERT_TRUE(info.has_value()) << name;
      EXPECT_EQ(info->preparation.width, size) << name;
      EXPECT_EQ(info->preparation.height, size) << name;
      EXPECT_TRUE(info->to_json(kServer)["input_height"].is_number_integer()) << name;
      EXPECT_EQ(info->model_dir_name, "system/mobilenet_v1_" + std::string(version) + "_" + std::to_string(size));
    }
  }
}

TEST(ModelCatalogue, MalformedMobilenetNamesAreRefusedWithTheirMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {"mobilenet_0.5_224",
       "\"The Mobilenet version should be '1.0', '0.75', '0.50', or '0.25',\n"
       "  but found '0.5' for architecture 'mobilenet_0.5_224'"},
      {"mobilenet_1.0_225",
       "The Mobilenet input size should be '224', '192', '160', or '128',\n"
       " but found '225' for architecture 'mobilenet_1.0_225'"},
      {"mobilenet_1.0_224_int8", "Couldn't understand architecture suffix 'int8' for 'mobilenet_1.0_224_int8'"},
      {"mobilenet_1.0", "Couldn't understand architecture name 'mobilenet_1.0'"},
      {"MobileNet_1.0_224_quantized_x", "Couldn't understand architecture name 'mobilenet_1.0_224_quantized_x'"},
      {"mobilenet_1.0_224_", "Couldn't understand architecture suffix '' for 'mobilenet_1.0_224_'"},
      {"MOBILENET_0.5_224",
       "\"The Mobilenet version should be '1.0', '0.75', '0.50', or '0.25',\n"
       "  but found '0.5' for architecture 'mobilenet_0.5_224'"},
  };
  for (const auto& [name, message] : cases) {
    std::string log;
    const auto info = info_for(name, &log);
    EXPECT_FALSE(info.has_value()) << name;
    EXPECT_EQ(log, "ERROR:mlworker:" + std::string(message) + "\n") << name;
  }
}

TEST(ModelCatalogue, NameOfNoFamilyIsLoggedAndFailsWithTheLowerCasedName) {
  struct Case {
    std::string name, lower_case, failure;
  };
  const Case cases[] = {
      {"resnet_50", "resnet_50", "('Unknown architecture', 'resnet_50')"},
      {"ResNet_50", "resnet_50", "('Unknown architecture', 'resnet_50')"},
      {"mobilenet", "mobilenet", "('Unknown architecture', 'mobilenet')"},
      {"", "", "('Unknown architecture', '')"},
      {"O'Neil", "o'neil", "('Unknown architecture', \"o'neil\")"},
      {"say \"o'k\"", "say \"o'k\"", "('Unknown architecture', 'say \"o\\'k\"')"},
      {"a\\b\nc", "a\\b\nc", "('Unknown architecture', 'a\\\\b\\nc')"},
  };
  for (const Case& c : cases) {
    testing::CapturedConsole console;
    const std::string e = testing::failure_of([&] { find_architecture(c.name, console); });
    EXPECT_NE(e, "") << c.name << " was accepted";
    EXPECT_EQ(e, c.failure);
    EXPECT_EQ(console.log(), "ERROR:mlworker:Couldn't understand architecture name '" + c.lower_case + "'\n");
  }
}

}  // namespace
}  // namespace mlworker::retrain
