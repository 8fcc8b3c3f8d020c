// Tensor names as model descriptions write them: "<node>:<output index>", such as
// "Mul:0" or "pool_3/_reshape:0". This is the one reader of that form; each caller
// decides what a missing or malformed part means to it (one job refuses a name without
// an index, another takes output 0), so nothing here fails.
#pragma once

#include <optional>
#include <string>

namespace mlworker {

// A name cut at its first two colons.
struct TensorNameParts {
  std::string node;                       // before the first colon; the whole name without one
  std::optional<std::string> index_text;  // between the first and a second colon; none without a colon
  std::optional<std::string> rest;        // after a second colon; none without one
};

TensorNameParts split_tensor_name(const std::string& name);

// What a graph node's input names: "x" and "x:0" are output 0 of node x, "x:1" its
// output 1, "^x" no output but the node x run first (a control input).
struct NodeInput {
  std::string node;
  bool control = false;
  std::string output;  // "<node>:<index>"; empty for a control input
};

NodeInput read_node_input(const std::string& input);

// The output index written in `text`: decimal digits after optional leading white space
// and an optional sign, with nothing after them, within the range of int ("0", " 2",
// "-1"). Nothing when the text is anything else ("", "x", "1 ", "0x1", "99999999999").
std::optional<int> parse_output_index(const std::string& text);

}  // namespace mlworker
