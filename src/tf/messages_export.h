// What a library of message work exports. Its code, its generated messages and its copy
// of protobuf are hidden (cmake/Protobuf.cmake), so that none of it meets TensorFlow's
// own protobuf in the process; the worker's functions and classes it offers to the
// rest of the worker are marked with this.
#pragma once

#define MLWORKER_MESSAGES_EXPORT __attribute__((visibility("default")))
