// The user model written at the end of a successful run: model_graph.pb (the frozen
// graph), labels.txt (the label names in label order, each followed by a line feed),
// model.json (the description), metrics.json (what the model tells of itself,
// model_report.h) and the directory training/ (the run's training curves as event
// files, train/ and validation/, when they are kept).
//
// One step for every reader: under the model directory's exclusive lock, the existing
// model.json is read and merged, and the four files and the directory replace the
// earlier ones together (host/model_replacement.h): a failure, or a crash at any moment,
// leaves the earlier model or the new one, never parts of both. A model whose curves are
// not kept loses the earlier model's.
//
// What a run writes, the next run reads: labels.txt, model.json and the graph must stay
// within the labelling job's limits (host/user_model.h, common/input_limits.h).
// check_export_fits() checks that at the start of a run, so that a model the labelling
// job would refuse is never trained; the export checks it again on what it writes.
//
// The description: the base network's record without data_url and package_model_file,
// with graph_file_name, model_dir_name and model_name set in their places, then
// final_tensor_name, architecture (as spelled), accuracy (the 32-bit value widened) and
// accuracy_N appended. An existing model.json keeps every member in its place, takes the
// new values of those it shares, and gains the others at its end, in that order.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_text.h"
#include "host/model_access.h"
#include "retrain/image_sets.h"
#include "retrain/test_evaluation.h"

namespace mlworker::retrain {

class RetrainRequest;
class TrainingSettings;
struct RunPaths;
struct Architecture;

// What the export writes about; each must remain live during the call.
struct ModelExport {
  // model_dir and model_name, read as the description is made: a missing model_name
  // fails there, under the lock, and nothing is replaced.
  const RetrainRequest& request;
  const TrainingSettings& settings;  // final_tensor_name, architecture
  const RunPaths& paths;             // the user model directory
  const Architecture& architecture;
  const LabelledImages& labelled_images;
  TestResult test;
  std::string metrics;  // metrics.json's text (model_report.h)
  // The directory whose content becomes training/, or empty for none.
  std::string training_curves;
};

// The description as model.json is to hold it, merged into the existing file.
Json model_description(const ModelExport& model);

void export_model(const ModelExport& model, const std::string& frozen_graph, const ModelAccess& access = {});

// Before a run spends anything: model_name, when the request has one, is a string; the
// label names of the request's sets (when they are an object) make a labels.txt the
// labelling job reads; an existing model.json is one it reads, and the merged
// description stays within its limit; the frozen graph - the cached base network's file
// when there is one, and the new layer's weights - stays within the graph limit; the
// lock file and the four files of the model directory, where they are, are regular files
// (a link, a FIFO or a directory in their place fails with the export's own text). The
// model directory's interrupted replacement, if any, is completed first. A WorkerError
// names the member or file and the limit; members missing or of another kind are left
// to fail where they are used.
void check_export_fits(const RetrainRequest& request, const TrainingSettings& settings, const RunPaths& paths,
                       const Architecture& architecture, const ModelAccess& access = {});

// The frozen graph's estimate against the graph limit, once the base network's graph
// file of `base_graph_bytes` is known.
void check_graph_fits(const Architecture& architecture, std::size_t label_count, std::uint64_t base_graph_bytes);

}  // namespace mlworker::retrain
