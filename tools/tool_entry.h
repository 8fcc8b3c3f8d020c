// The one way from a tool's executable into its body. The bodies, with TensorFlow, live
// in the shared library libmlworker_tools.so; each tool's executable links no TensorFlow
// and loads that library with TensorFlow's start-up lines held back
// (launcher/library_loading.h), so a tool's standard error holds only what the tool says,
// whatever the CPU.
//
// The tool named <name> is the plain C function mlworker_tool_<name>, which runs it with
// the process's `argc` and `argv` and returns its exit status.
#pragma once

extern "C" {
typedef int (*MlworkerToolMain)(int argc, char** argv);
}

namespace mlworker::tools {
inline constexpr char kToolsLibraryName[] = "libmlworker_tools.so";
inline constexpr char kToolEntryPrefix[] = "mlworker_tool_";
}  // namespace mlworker::tools
