#include "tf/bottleneck_computation.h"

#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/tensor_name.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tensorflow/c/c_api.h"
#include "tf/deterministic_bytes.h"
#include "tf/function_calls.h"
#include "tf/proto/graph.pb.h"
#include "tf/proto/op_def.pb.h"
#include "tf/registered_operations.h"

namespace mlworker::tf {
namespace {

// Bump when the way a bottleneck is computed or digested changes.
constexpr char kDigestFormat[] = "mlworker bottleneck computation 3";

#ifdef _WIN32
constexpr char kLibraryPlatform[] = "windows-msvc";
#else
constexpr char kLibraryPlatform[] = "linux";
#endif

// One spelling of an input: "x" and "x:0" both read "x:0".
std::string canonical_input(const std::string& input) {
  const NodeInput read = read_node_input(input);
  return read.control ? "^" + read.node : read.output;
}

// Everything a length-prefixed field can be: no two field sequences digest alike.
void add_field(Sha256& digest, const std::string& field) {
  // The length shows where a field ends: "ab", "c" goes in as 2:ab1:c, but "a", "bc" as 1:a2:bc.
  const std::string length = std::to_string(field.size()) + ":";
  digest.add(length);
  digest.add(field);
}

bool is_stateful(const std::string& op) {
  const tfproto::OpDef* op_def = registered_operation(op);
  return op_def != nullptr && op_def->is_stateful();
}

// A node of the graph, or of a function's body.
void add_node(Sha256& digest, const tfproto::NodeDef& node) {
  add_field(digest, "node");
  add_field(digest, node.name());
  add_field(digest, node.op());
  std::vector<std::string> data_inputs;
  std::vector<std::string> control_inputs;
  for (const std::string& input : node.input()) {
    (read_node_input(input).control ? control_inputs : data_inputs).push_back(canonical_input(input));
  }
  // Control inputs are a set: an import keeps one of each, in any order.
  std::sort(control_inputs.begin(), control_inputs.end());
  control_inputs.erase(std::unique(control_inputs.begin(), control_inputs.end()), control_inputs.end());
  for (const auto* inputs : {&data_inputs, &control_inputs}) {
    add_field(digest, std::to_string(inputs->size()));
    for (const std::string& input : *inputs) add_field(digest, input);
  }
  // The node's attributes in key order, an op's default standing in for one it leaves
  // out; pointed to, never copied (a constant's value may be megabytes).
  std::map<std::string, const tfproto::AttrValue*> attributes;
  for (const auto& [key, value] : node.attr()) {
    if (!key.empty() && key[0] != '_') attributes.emplace(key, &value);
  }
  if (const tfproto::OpDef* op_def = registered_operation(node.op())) {
    for (const tfproto::OpDef::AttrDef& attr : op_def->attr()) {
      if (attr.has_default_value()) attributes.emplace(attr.name(), &attr.default_value());
    }
  }
  for (const auto& [key, value] : attributes) {
    add_field(digest, key);
    add_field(digest, deterministic_bytes(*value, "the attribute " + key + " of node " + node.name()));
  }
}

// A function of the library as the nodes are: its body's nodes in name order, the rest
// (signature, attributes but the runtime's own, argument attributes, results) as one
// message, and the gradient the library gives it.
void add_function(Sha256& digest, const tfproto::FunctionDef& function, const std::string* gradient) {
  const std::string& name = function.signature().name();
  add_field(digest, "function");
  add_field(digest, name);
  tfproto::FunctionDef outline;
  *outline.mutable_signature() = function.signature();
  for (const auto& [key, value] : function.attr()) {
    if (!key.empty() && key[0] != '_') (*outline.mutable_attr())[key] = value;
  }
  *outline.mutable_arg_attr() = function.arg_attr();
  *outline.mutable_resource_arg_unique_id() = function.resource_arg_unique_id();
  *outline.mutable_ret() = function.ret();
  *outline.mutable_control_ret() = function.control_ret();
  add_field(digest, deterministic_bytes(outline, "function " + name));
  std::map<std::string, const tfproto::NodeDef*> body;
  for (const tfproto::NodeDef& node : function.node_def()) body.emplace(node.name(), &node);
  add_field(digest, std::to_string(function.node_def_size()));
  for (const auto& [node_name, node] : body) add_node(digest, *node);
  add_field(digest, gradient ? "gradient " + *gradient : "no gradient");
}

// Every function the nodes can run, each once and in name order, so that neither the
// library's order nor a function nobody calls changes the digest. False when one of them
// runs a stateful operation.
bool add_functions(Sha256& digest, const tfproto::FunctionDefLibrary& definitions,
                   const std::vector<const tfproto::NodeDef*>& nodes) {
  const FunctionLibrary library(definitions);
  for (const std::string& name : library.reached_from(nodes)) {
    const tfproto::FunctionDef& function = *library.find(name);
    if (function.signature().is_stateful()) return false;
    for (const tfproto::NodeDef& node : function.node_def()) {
      if (is_stateful(node.op())) return false;
    }
    add_function(digest, function, library.gradient_of(name));
  }
  return true;
}

// Powers of two (including denormal ones) have an exact reciprocal.
bool is_power_of_two(float value) {
  int exponent = 0;
  // frexp returns a fraction from 0.5 up to but not including 1, and exactly 0.5 for powers of
  // two: 8 is 0.5 * 2^4, while 6 is 0.75 * 2^3.
  return std::isfinite(value) && value > 0 && std::frexp(value, &exponent) == 0.5f;
}

// The bits tell apart floats that rounded decimal text might merge; 1.0f gives 3f800000.
std::string bits_of(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return fmt::format("{:08x}", bits);
}

// The last step of the preparation, named by what it does to every pixel.
std::string scaling_of(const ImagePreparation& preparation) {
  if (preparation.scaling == Scaling::multiply_by_reciprocal) {
    const auto reciprocal = static_cast<float>(1.0 / preparation.std.real);
    if (is_power_of_two(reciprocal)) return "scale " + bits_of(reciprocal);
    return "multiply " + bits_of(reciprocal);
  }
  const auto divisor = static_cast<float>(preparation.std.real);
  if (is_power_of_two(divisor)) return "scale " + bits_of(1.0f / divisor);
  return "divide " + bits_of(divisor);
}

std::string cpu_identity() {
  std::string text;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) return "no cpuid";
  // Kept in its own variable because every later query overwrites eax.
  const unsigned int max_leaf = eax;
  char vendor[13] = {};
  std::memcpy(vendor, &ebx, 4);
  // The vendor text is spread over EBX, EDX and ECX in that order; the thirteenth byte stays zero
  // and ends the string.
  std::memcpy(vendor + 4, &edx, 4);
  std::memcpy(vendor + 8, &ecx, 4);
  text += vendor;
  const auto add_leaf = [&](unsigned int leaf, unsigned int subleaf) {
    // A leaf above the highest one the CPU reports has no defined content, so it is left out. The
    // others are labelled with their numbers, so a gap is visible in the text.
    if (leaf > max_leaf) return;
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
    // Leaf 1's EBX holds the APIC id of the core the call ran on: not a property of the CPU.
    if (leaf == 1) ebx = 0;
    text += fmt::format(" {:x}.{:x}:{:08x}{:08x}{:08x}{:08x}", leaf, subleaf, eax, ebx, ecx, edx);
  };
  add_leaf(1, 0);
  add_leaf(7, 0);
  add_leaf(7, 1);
  add_leaf(0xd, 1);
  add_leaf(0x14, 0);
  add_leaf(0x19, 0);
  add_leaf(0x1d, 0);
  add_leaf(0x24, 0);
  // Extended leaves have a range of their own, which max_leaf does not cover; __get_cpuid checks
  // it and returns 0 if the leaf is absent.
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0) text += fmt::format(" ext:{:08x}{:08x}", ecx, edx);
  // The register state the system saves, which decides whether AVX and AVX-512 may run.
  __cpuid(1, eax, ebx, ecx, edx);
  // This bit says the system has enabled xgetbv; without it the instruction would fault.
  if ((ecx & (1u << 27)) != 0) {
    std::uint32_t low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    text += fmt::format(" xcr0:{:08x}{:08x}", high, low);
  }
  return text;
}

bool read_by_kernels(const std::string& name) {
  static const char* const kPrefixes[] = {"TF_", "ONEDNN_", "DNNL_", "MKL_", "OMP_", "KMP_"};
  static const std::set<std::string> kLogLevels = {"TF_CPP_MIN_LOG_LEVEL", "TF_CPP_MAX_VLOG_LEVEL", "TF_CPP_VMODULE",
                                                   "TF_CPP_MIN_VLOG_LEVEL"};
  // Must come before the prefixes: these names start with "TF_" too, and a change of log level
  // should not change the digest.
  if (kLogLevels.count(name) > 0) return false;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](const char* prefix) { return name.rfind(prefix, 0) == 0; });
}

}  // namespace

const LibraryBuild& this_library_build() {
  static const LibraryBuild build = [] {
    LibraryBuild found{TF_Version(), kLibraryPlatform, "", 0};
    const std::string file = platform::library_file_holding(reinterpret_cast<const void*>(&TF_Version));
    found.file_name = file.substr(file.find_last_of(platform::kPathSeparators) + 1);
    try {
      found.file_size = file.empty() ? 0 : file_size(file);
    } catch (const std::exception&) {
      // Unreadable: the name and version still tell the builds apart.
    }
    return found;
  }();
  return build;
}

std::string kernel_environment(const LibraryBuild& build) {
  std::string text = fmt::format("tensorflow {} {} {} {}\ncpu {}\nschedulable cpus {}\n", build.version, build.platform,
                                 build.file_name, build.file_size, cpu_identity(), platform::cpus_in_affinity());
  std::vector<std::string> settings;
  for (const std::string& setting : platform::environment()) {
    if (read_by_kernels(setting.substr(0, setting.find('=')))) settings.push_back(setting);
  }
  std::sort(settings.begin(), settings.end());
  for (const std::string& setting : settings) text += "env " + setting + "\n";
  return text;
}

std::optional<Sha256Digest> bottleneck_computation(const GraphMessage& message, const std::string& input_tensor,
                                                   const std::string& bottleneck_tensor,
                                                   const ImagePreparation& preparation, const LibraryBuild& build) {
  const tfproto::GraphDef& graph = message.def();
  std::unordered_map<std::string, const tfproto::NodeDef*> nodes;
  nodes.reserve(static_cast<std::size_t>(graph.node_size()));
  for (const tfproto::NodeDef& node : graph.node()) nodes.emplace(node.name(), &node);

  // Every node the bottleneck depends on, through data and control inputs alike.
  const std::string bottleneck_node = read_node_input(bottleneck_tensor).node;
  if (nodes.count(bottleneck_node) == 0) throw WorkerError("The graph has no node " + bottleneck_node);
  std::set<std::string> needed = {bottleneck_node};
  std::deque<std::string> pending = {bottleneck_node};
  while (!pending.empty()) {
    const auto found = nodes.find(pending.front());
    pending.pop_front();
    if (found == nodes.end()) continue;  // an input the graph lacks is digested by name alone
    for (const std::string& input : found->second->input()) {
      const std::string node = read_node_input(input).node;
      if (needed.insert(node).second) pending.push_back(node);
    }
  }

  Sha256 digest;
  add_field(digest, kDigestFormat);
  add_field(digest, kernel_environment(build));
  // The key has named the size width first since its first entries were kept.
  add_field(digest, fmt::format("jpeg decoded to {} channels, float, batch of 1, bilinear resize to {}x{}, "
                                "minus {}, {}",
                                preparation.depth, preparation.width, preparation.height,
                                bits_of(static_cast<float>(preparation.mean.real)), scaling_of(preparation)));
  add_field(digest, canonical_input(input_tensor));
  add_field(digest, canonical_input(bottleneck_tensor));
  // Nodes in the order of their names.
  std::vector<const tfproto::NodeDef*> ordered_nodes;
  for (const std::string& name : needed) {
    const auto found = nodes.find(name);
    if (found == nodes.end()) {
      add_field(digest, "missing " + name);
      continue;
    }
    if (is_stateful(found->second->op())) return std::nullopt;
    add_node(digest, *found->second);
    ordered_nodes.push_back(found->second);
  }
  // The functions the nodes call, their bodies and the calls in them; a graph without a
  // library digests as it did before functions were taken in.
  const tfproto::FunctionDefLibrary& library = graph.library();
  if ((library.function_size() > 0 || library.gradient_size() > 0) && !add_functions(digest, library, ordered_nodes)) {
    return std::nullopt;
  }
  return digest.digest();
}

}  // namespace mlworker::tf
