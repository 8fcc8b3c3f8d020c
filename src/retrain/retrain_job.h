// The retrain job: trains a new final layer on top of a base network by transfer
// learning and writes the result into the user model directory.
#pragma once

#include <string>
#include <vector>

#include "host/http_client.h"

namespace mlworker {
class Console;
}

namespace mlworker::retrain {

// argv: the program path, then the request path. Returns the exit status: 0 after
// training, -1 when the job refused to train.
// The console takes the job's plain lines and its log; it must remain live while the
// job runs.
// Every request to the host and the model-download server ends within `limits`.
int run_job(const std::vector<std::string>& argv, Console& console, const TransferLimits& limits = TransferLimits());

}  // namespace mlworker::retrain
