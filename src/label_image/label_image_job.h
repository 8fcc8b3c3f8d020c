// The label_image job: runs a user-trained classifier over a list of the host's images
// and writes the labels that pass the request's threshold, best first, per image.
#pragma once

#include <string>
#include <vector>

#include "host/http_client.h"

namespace mlworker {
class Console;
}

namespace mlworker::label_image {

// argv: the program path, then the request path. Image URLs go to the console; it must
// remain live while the job runs.
// Every request to the host and the model-download server ends within `limits`.
int run_job(const std::vector<std::string>& argv, Console& console, const TransferLimits& limits = TransferLimits());

}  // namespace mlworker::label_image
