// The final test: the trained layer evaluated on a batch from the testing category
// (test_batch_size, by default every test entry), drawn and evaluated in chunks of
// bounded size (see ChunkedBatch), logged as
// "Final test accuracy = <%.1f>% (N=<rows>)". With print_misclassified_test_images the
// log then lists, after "=== MISCLASSIFIED TEST IMAGES ===", every test image whose
// rounded prediction differs from its ground truth in any label: the path right-aligned
// in 70 characters, two blanks, and the predicted labels joined by ", " (nothing when
// no label is predicted). The listing is made chunk by chunk and waits in a file of
// temp_dir until the accuracy line is out.
//
// Each label's quality on the test comes from the same runs (the entries without a label
// wait in a file of temp_dir meanwhile, quality_tally.h).
//
// A test batch without examples is a WorkerError: there is no accuracy to export.
#pragma once

#include <cstdint>
#include <vector>

#include "retrain/image_sets.h"
#include "retrain/label_quality.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

class BatchSampler;
class TrainingSettings;
class LayerTraining;

struct TestResult {
  float accuracy = 0;      // the layer's 32-bit value
  std::int64_t count = 0;  // examples behind it
  // By label, from the confidences the accuracy was rounded from (label_quality.h).
  std::vector<LabelQuality> labels;
};

// `labelled_images` names the labels, in label order; the test's entries, and the
// listing of misclassified images when asked for, are kept below `temp_dir`.
TestResult run_final_test(const TrainingSettings& settings, const std::string& temp_dir, LayerTraining& layer,
                          BatchSampler& batches, const LabelledImages& labelled_images, Console& console);

}  // namespace mlworker::retrain
