#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/utf8.h"

namespace mlworker {
namespace {

void append_hex4(std::string& out, unsigned unit) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_real(value.get<double>()); return;
    case Json::value_t::string: append_json_string(out, value.get_ref<const std::string&>()); return;
    default: out += "null"; return;
  }
}

}  // namespace

void append_json_string(std::string& out, const std::string& text) {
  out += '"';
  for_each_code_point(text, [&out](char32_t c) {
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      append_hex4(out, static_cast<unsigned>(c));
    } else {
      const char32_t v = c - 0x10000;
      append_hex4(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_hex4(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    }
  });
  out += '"';
}

std::string format_real(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";

  // Shortest round-trip digits, read back out of the scientific form "d.ddde±XX".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  std::string sign;
  if (scientific[0] == '-') {
    sign = "-";
    scientific.erase(0, 1);
  }
  const auto e_pos = scientific.find('e');
  std::string digits = scientific.substr(0, e_pos);
  if (digits.size() > 1) digits.erase(1, 1);  // the decimal point
  const int exponent = std::atoi(scientific.c_str() + e_pos + 1);

  std::string out = sign;
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<int>(digits.size()) <= exponent + 1) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exponent) + 1);
      out += '.';
      out += digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string to_json_text(const Json& value) {
  // An explicit stack of the arrays and objects being written, rather than recursion,
  // so that no depth a value can have overflows the thread's stack.
  struct Open {
    Json::const_iterator next;
    Json::const_iterator end;
    bool is_object;
    bool written_one = false;
  };
  std::string out;
  std::vector<Open> open;
  const Json* element = &value;
  while (element != nullptr) {
    if (element->is_array() || element->is_object()) {
      const bool is_object = element->is_object();
      out += is_object ? '{' : '[';
      open.push_back({element->cbegin(), element->cend(), is_object});
    } else {
      append_scalar(out, *element);
    }
    // The next element to write, closing every container that has none left.
    element = nullptr;
    while (element == nullptr && !open.empty()) {
      Open& innermost = open.back();
      if (innermost.next == innermost.end) {
        out += innermost.is_object ? '}' : ']';
        open.pop_back();
        continue;
      }
      if (innermost.written_one) out += ", ";
      innermost.written_one = true;
      if (innermost.is_object) {
        append_json_string(out, innermost.next.key());
        out += ": ";
      }
      element = &*innermost.next;
      ++innermost.next;
    }
  }
  return out;
}

std::string shortened_json_text(const Json& value, std::size_t max_characters) {
  std::string text = to_json_text(value);
  if (text.size() > max_characters) text = text.substr(0, max_characters) + "...";
  return text;
}

}  // namespace mlworker
