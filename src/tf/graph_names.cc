/*
 * Hands out names that clash with nothing recorded so far, by folding each name to lower case and
 * looking it up in a set of used names. A second set holds the part of them that nodes bear, so a
 * scope can be used up without counting as a node.
 */
#include "tf/graph_names.h"

#include <cctype>

namespace mlworker::tf {
namespace {

std::string lower_case(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool is_letter_digit_dot(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.'; }

bool is_name_char(char c) { return is_letter_digit_dot(c) || c == '_' || c == '-' || c == '/'; }

}  // namespace

void GraphNames::add_existing(std::string_view node_name) {
  const std::string lower = lower_case(node_name);
  for (std::size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
    taken_.insert(lower.substr(0, slash));
  }
  taken_.insert(lower);
  nodes_.insert(lower);
}

std::string GraphNames::unique(const std::string& name, bool scope) {
  std::string candidate = name;
  for (int suffix = 1; taken(candidate); ++suffix) candidate = name + "_" + std::to_string(suffix);
  add_existing(candidate);
  // add_existing has just recorded a node; the candidate was free until then, so this cannot drop
  // an older node's entry.
  if (scope) nodes_.erase(lower_case(candidate));
  return candidate;
}

bool GraphNames::taken(std::string_view name) const { return taken_.count(lower_case(name)) > 0; }

bool GraphNames::is_node(std::string_view name) const { return nodes_.count(lower_case(name)) > 0; }

bool is_valid_node_name(std::string_view name) {
  // Each piece between '>' separators starts with a letter, digit or dot.
  bool piece_start = true;
  for (const char c : name) {
    if (piece_start) {
      if (!is_letter_digit_dot(c)) return false;
      piece_start = false;
    } else if (c == '>') {
      piece_start = true;
    } else if (!is_name_char(c)) {
      return false;
    }
  }
  // Still true for an empty name and after a trailing '>', as in "a>", where a piece is left
  // empty.
  return !piece_start;
}

}  // namespace mlworker::tf
