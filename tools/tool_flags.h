// Command-line flags of the stand-in tools: "--name=value" or "--name value", and a bare
// "--name" for a switch. A wrong or unknown flag prints the usage and exits with 2; a
// failure while working prints its text and exits with 1 (run_tool).
#pragma once

#include <cstdlib>
#include <exception>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace mlworker::tools {

class ToolFlags {
 public:
  // `switches` are the flags that take no value.
  ToolFlags(int argc, char** argv, std::string usage, std::set<std::string> switches = {}) : usage_(std::move(usage)) {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") fail("");
      if (arg.rfind("--", 0) != 0) fail("unexpected argument " + arg);
      arg = arg.substr(2);
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        values_[arg.substr(0, equals)] = arg.substr(equals + 1);
      } else if (switches.count(arg)) {
        values_[arg] = "true";
      } else if (i + 1 < argc) {
        values_[arg] = argv[++i];
      } else {
        fail("--" + arg + " needs a value");
      }
    }
  }

  std::string text(const std::string& name, const std::string& fallback) { return take(name).value_or(fallback); }

  std::string required(const std::string& name) {
    auto value = take(name);
    if (!value) fail("--" + name + " is required");
    return *value;
  }

  long integer(const std::string& name, long fallback) {
    auto value = take(name);
    if (!value) return fallback;
    char* end = nullptr;
    const long result = std::strtol(value->c_str(), &end, 10);
    if (value->empty() || *end) fail("--" + name + " takes a whole number, not " + *value);
    return result;
  }

  double real(const std::string& name, double fallback) {
    auto value = take(name);
    if (!value) return fallback;
    char* end = nullptr;
    const double result = std::strtod(value->c_str(), &end);
    if (value->empty() || *end) fail("--" + name + " takes a number, not " + *value);
    return result;
  }

  bool is_set(const std::string& name) { return take(name).has_value(); }

  // A comma-separated list.
  std::vector<std::string> list(const std::string& name, const std::string& fallback) {
    std::vector<std::string> items;
    std::stringstream stream(text(name, fallback));
    for (std::string item; std::getline(stream, item, ',');) {
      if (!item.empty()) items.push_back(item);
    }
    return items;
  }

  // Call after reading every flag: anything left over is a mistake.
  void reject_unknown() {
    for (const auto& [name, value] : values_) {
      if (!used_.count(name)) fail("unknown flag --" + name);
    }
  }

  [[noreturn]] void fail(const std::string& problem) const {
    if (!problem.empty()) std::cerr << problem << "\n";
    std::cerr << usage_;
    std::exit(2);
  }

 private:
  std::optional<std::string> take(const std::string& name) {
    used_.insert(name);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  std::string usage_;
  std::map<std::string, std::string> values_;
  std::set<std::string> used_;
};

// The body of a tool's entry (tool_entry.h). As quiet as the worker: the tool's executable
// loads it with TensorFlow's informational lines silenced (launcher/library_loading.h).
inline int run_tool(const char* tool_name, int (*run)(int, char**), int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << tool_name << ": " << e.what() << "\n";
    return 1;
  }
}

}  // namespace mlworker::tools
