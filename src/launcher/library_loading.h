// Loading a library of ours that links TensorFlow, without TensorFlow's start-up lines.
//
// TensorFlow's libraries write to standard error while they load, before anything of
// ours runs: absl's note that logging is not initialised yet, and info-level messages
// such as the oneDNN notice, with the lines that continue them. Which of them appear
// depends on the CPU and the environment, and none says anything about the work. While
// the library loads, standard error is held back (platform/held_output.h); afterwards
// everything it caught is written back but those lines.
// Warnings and errors pass whole. At work, too, TensorFlow's informational lines (CPU
// features, optimiser passes) are not part of the log: the library is loaded with
// TF_CPP_MIN_LOG_LEVEL set to 1 in the environment, whatever it was, so that only its
// warnings and errors reach standard error.
//
// The launcher loads the jobs library this way, and each stand-in tool its body.
#pragma once

#include <string>

namespace mlworker {

// The directory of the running executable's file, every symbolic link resolved ("."
// when the system does not say).
std::string executable_directory();

// Loads the library at `path` (for the rest of the process) and returns its handle for
// platform::library_symbol; nullptr, with `error` set to the loader's text, when it
// cannot be loaded.
void* load_library_quietly(const std::string& path, std::string& error);

// What of `captured` (the bytes written to standard error while a library loaded) goes
// back to standard error.
std::string without_start_up_lines(const std::string& captured);

}  // namespace mlworker
