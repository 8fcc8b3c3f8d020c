// The files of a user model as they stood at one moment: their bytes, read under the
// model directory's shared lock, which is let go before anything is parsed or
// downloaded. A labelling job thus never combines files of two exports, and a long job
// never holds up a retrain that wants to replace the model.
//
// Reading a file may fail (missing, too large, not a regular file); the failure is kept
// and raised when its bytes are asked for, so that each failure surfaces at the point of
// the job where it always has: model.json before "Initializing...", the graph and then
// the labels after it.
#pragma once

#include <string>

#include "common/json_text.h"
#include "common/read_value.h"
#include "host/model_access.h"

namespace mlworker::label_image {

// The bytes of one file, or the failure that reading them raised.
using ReadFile = ReadValue<std::string>;

struct ModelSnapshot {
  ReadFile description;  // model.json
  ReadFile graph;        // the file that model.json's graph_file_name names
  ReadFile labels;       // labels.txt
};

// The graph file's name from model.json: a plain name inside the model directory.
std::string graph_file_name(const Json& description);

// Reads the three files of `model_dir` under its shared lock (model_access.h). Only a
// lock that cannot be had, or a replacement that cannot be completed, fails here.
ModelSnapshot read_model_snapshot(const std::string& model_dir, const ModelAccess& access);

}  // namespace mlworker::label_image
