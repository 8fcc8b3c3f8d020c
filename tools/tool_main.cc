// The executable of one tool, MLWORKER_TOOL_NAME: loads the tools library beside it and
// runs the tool's entry (tool_entry.h).
#include <dlfcn.h>

#include <iostream>
#include <string>

#include "launcher/library_loading.h"
#include "tool_entry.h"

int main(int argc, char** argv) {
  const std::string path = mlworker::executable_directory() + "/" + mlworker::tools::kToolsLibraryName;
  std::string error;
  void* library = mlworker::load_library_quietly(path, error);
  if (!library) {
    std::cerr << MLWORKER_TOOL_NAME << ": cannot load " << path << ": " << error << "\n";
    return 1;
  }
  const std::string entry_name = std::string(mlworker::tools::kToolEntryPrefix) + MLWORKER_TOOL_NAME;
  const auto entry = reinterpret_cast<MlworkerToolMain>(::dlsym(library, entry_name.c_str()));
  if (!entry) {
    std::cerr << MLWORKER_TOOL_NAME << ": " << path << " has no entry " << entry_name << "\n";
    return 1;
  }
  return entry(argc, argv);
}
