// A user model directory, <user_data_dir>/models/user/<model_dir>, holds a trained
// classifier: model_graph.pb (frozen GraphDef), labels.txt (one label per line, line
// feeds only) and model.json (its description), and beside them what the retrain adds,
// metrics.json and the directory training/ (retrain/export.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json_text.h"

namespace mlworker {

// The three files of a user model directory. The retrain job writes them there and the
// labelling job reads them; the graph file's name also stands in model.json, under
// graph_file_name.
inline constexpr char kModelGraphFile[] = "model_graph.pb";
inline constexpr char kLabelsFile[] = "labels.txt";
inline constexpr char kModelJsonFile[] = "model.json";
inline constexpr char kMetricsFile[] = "metrics.json";
inline constexpr char kTrainingCurvesDir[] = "training";

// A model directory may come from anywhere (they are copied between libraries), so its
// files are read only when they are regular files (links followed) within these sizes.
// The frozen graph's own limit is the TensorFlow layer's (tf/model_graph.h). A
// description is well under a kilobyte; a label per line of even 100 000 classes stays
// far below 16 MiB.
inline constexpr std::uint64_t kMaxModelJsonBytes = std::uint64_t{1} << 20;    // 1 MiB
inline constexpr std::uint64_t kMaxLabelsFileBytes = std::uint64_t{16} << 20;  // 16 MiB

// The largest input_height and input_width a model may ask for. One prepared image is
// height x width x 3 floats, 192 MiB at 4096 x 4096; the networks of the catalogue take
// 128 to 299 pixels a side, so this leaves room for any network a user could train.
inline constexpr std::int64_t kMaxModelInputSize = 4096;

// `model_dir` is a relative path below models/user: one plain directory name, or
// several joined by '/' ("team/colours"), a host keeping a directory per user. No
// segment may be empty, "." or "..", or hold a NUL; an absolute path is refused too.
// Below the first segment a model directory may lie inside another one ("team" may
// hold a model), so a later segment may not be a name that a model directory keeps
// for itself: its five entries above, or any dot-name (its lock, its replacement
// record, and the staged files, backups and temporaries its jobs sweep). Else the
// other model's next export would replace or sweep the nested one.
std::string user_model_dir(const std::string& user_data_dir, const std::string& model_dir);

// Lines cut at line feeds only; from the end of each, every Unicode white-space
// character is removed. A last line without a line feed counts; an empty file has none.
// The file must be regular and within kMaxLabelsFileBytes.
std::vector<std::string> load_labels(const std::string& label_file);
std::vector<std::string> split_labels(const std::string& text);
// A label name as labels.txt gives it back: without the white space at its end.
std::string label_as_read_back(const std::string& name);

// Each output needs a name of its own: a WorkerError when two of `labels`, as read from
// `label_file`, are equal ("<file> names 'red' on lines 1 and 3").
void require_distinct_labels(const std::vector<std::string>& labels, const std::string& label_file);

// The labels of the bytes read from `label_file` (which only names it in failures).
std::vector<std::string> labels_of_file_bytes(const std::string& bytes, const std::string& label_file);
std::string read_labels_file_bytes(const std::string& label_file);

// model.json: strict UTF-8 without a byte-order mark, a JSON object, in a regular file
// within kMaxModelJsonBytes.
Json read_model_description(const std::string& path);
std::string read_model_description_bytes(const std::string& path);
Json model_description_of_bytes(const std::string& bytes, const std::string& path);

// labels.txt content for `labels`: each followed by a line feed.
std::string labels_text(const std::vector<std::string>& labels);

}  // namespace mlworker
