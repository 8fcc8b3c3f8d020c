// UTF-8 as the worker reads it: strict validation (no overlong forms, no surrogates,
// nothing past U+10FFFF) and a lenient walk over code points for writing text out.
#pragma once

#include <string_view>

namespace mlworker {

// Offset of the first byte that breaks strict UTF-8, or npos when the text is valid.
size_t find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return find_invalid_utf8(text) == std::string_view::npos; }

// Decodes one code point starting at text[pos]; returns its length in bytes, or 0
// when the bytes there are not a valid UTF-8 sequence.
size_t decode_code_point(std::string_view text, size_t pos, char32_t& code_point);

// Calls fn(char32_t) for each code point; a byte that starts no valid sequence
// yields U+FFFD and the walk goes on with the next byte.
template <typename Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const size_t length = decode_code_point(text, pos, c);
    if (length == 0) {
      fn(char32_t{0xFFFD});
      ++pos;
    } else {
      fn(c);
      pos += length;
    }
  }
}

}  // namespace mlworker
