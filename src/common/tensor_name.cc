#include "common/tensor_name.h"

#include <charconv>

namespace mlworker {

TensorNameParts split_tensor_name(const std::string& name) {
  TensorNameParts parts;
  const size_t colon = name.find(':');
  parts.node = name.substr(0, colon);
  if (colon == std::string::npos) return parts;
  const size_t second = name.find(':', colon + 1);
  parts.index_text = name.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
  if (second != std::string::npos) parts.rest = name.substr(second + 1);
  return parts;
}

std::optional<int> parse_output_index(const std::string& text) {
  // Leading white space and a '+' are accepted as strtol accepts them, which is how
  // these indexes have always been read; from_chars itself takes neither.
  const char* first = text.data();
  const char* const last = text.data() + text.size();
  while (first != last && (*first == ' ' || (*first >= '\t' && *first <= '\r'))) ++first;
  if (first != last && *first == '+') {
    ++first;
    if (first == last || *first < '0' || *first > '9') return std::nullopt;
  }
  int index = 0;
  const auto [end, error] = std::from_chars(first, last, index);
  if (error != std::errc() || end != last) return std::nullopt;
  return index;
}

NodeInput read_node_input(const std::string& input) {
  if (!input.empty() && input[0] == '^') return NodeInput{input.substr(1), true, ""};
  NodeInput read{split_tensor_name(input).node, false, input};
  if (input.find(':') == std::string::npos) read.output += ":0";
  return read;
}

}  // namespace mlworker
