// model.json, a user model's description: any file is read as a JSON object or refused,
// never a crash. Then what the two jobs do with it: the labelling job reads its members
// with their types and takes the input tensor's name apart; the retrain job merges its
// new description into it, and what that writes must read back as the same object.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "common/files.h"
#include "common/json_file.h"
#include "common/json_members.h"
#include "common/tensor_name.h"
#include "fuzz/fuzz_support.h"
#include "host/user_model.h"
#include "retrain/export.h"
#include "retrain/flags.h"
#include "retrain/model_catalogue.h"
#include "retrain/retrain_request.h"
#include "retrain/run_paths.h"

using namespace mlworker;

namespace {

void read_as_labelling_does(const Json& description) {
  const std::string where = kModelJsonFile;
  fuzz::attempt([&] { require_string(description, "graph_file_name", where); });
  fuzz::attempt([&] { require_integer(description, "input_height", where); });
  fuzz::attempt([&] { require_integer(description, "input_width", where); });
  fuzz::attempt([&] { require_number(description, "input_mean", where); });
  fuzz::attempt([&] { require_number(description, "input_std", where); });
  fuzz::attempt([&] { require_string(description, "final_tensor_name", where); });
  fuzz::attempt([&] {
    const TensorNameParts parts = split_tensor_name(require_string(description, "resized_input_tensor_name", where));
    if (parts.index_text) parse_output_index(*parts.index_text);
  });
}

// The retrain job's export over this file as the existing model.json.
void merge_as_retrain_does(const std::string& model_dir) {
  static const std::optional<retrain::Architecture> architecture =
      retrain::find_architecture("inception_v3", fuzz::quiet_console());
  static const retrain::RetrainRequest request(Json{{"model_dir", "model"}, {"model_name", "Model"}});
  const retrain::TrainingSettings flags;
  const retrain::RunPaths paths{path_join(fuzz::scratch_dir(), "work"), model_dir, fuzz::scratch_dir()};
  const retrain::LabelledImages labelled_images;
  Json merged;
  try {
    merged = retrain::model_description(
        retrain::ModelExport{request, flags, paths, *architecture, labelled_images, {0.5f, 2, {}}, "", ""});
  } catch (const std::exception&) {
    return;
  }
  const std::string text = to_json_text(merged);
  try {
    fuzz::require(parse_json_text(text, "The merged description") == merged,
                  "the merged description reads back changed");
  } catch (const std::exception& e) {
    fuzz::require(false, std::string("the merged description does not read back: ") + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string model_dir = fuzz::scratch_dir();
  const std::string path = path_join(model_dir, kModelJsonFile);
  fuzz::write_input_file(path, fuzz::input_text(data, size));
  Json description;
  try {
    description = read_model_description(path);
  } catch (const std::exception&) {
    return 0;
  }
  read_as_labelling_does(description);
  merge_as_retrain_does(model_dir);
  return 0;
}
