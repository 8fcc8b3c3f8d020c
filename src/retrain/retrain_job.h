// The retrain job: trains a new final layer on top of a base network by transfer
// learning and writes the result into the user model directory.
#pragma once

#include <string>
#include <vector>

namespace mlworker::retrain {

// argv: the program path, then the request path. Returns the exit status: 0 after
// training, -1 when the job refused to train.
int run_from_launcher(const std::vector<std::string>& argv);

}  // namespace mlworker::retrain
