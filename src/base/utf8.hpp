#pragma once
// UTF-8 text handling that does not depend on the locale: decoding one
// character at a time, validity, cutting at a character boundary, lossy
// repair and trimming by the Unicode White_Space property.

#include <cstddef>
#include <string>
#include <string_view>

namespace tamsel::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One decoded step. `valid` false means `length` bytes (at least one) form a
// maximal ill-formed subsequence, which a lossy decoder turns into one U+FFFD.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the character that starts at `pos` (pos < text.size()).
Decoded decode_at(std::string_view text, std::size_t pos);

// True when the whole text is well-formed UTF-8 (no surrogates, no overlong
// forms, nothing above U+10FFFF).
bool is_valid(std::string_view text);

// The largest length <= max_bytes at which `text` can be cut without
// splitting a character. Bytes of an ill-formed sequence count as
// characters of their own, so the result only moves back over a well-formed
// character that would be split.
std::size_t floor_boundary(std::string_view text, std::size_t max_bytes);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_valid_lossy(std::string_view text);

// Appends the UTF-8 form of `cp` to `out`.
void append(std::string& out, char32_t cp);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);
// `text` without White_Space characters at its end.
std::string_view trim_end(std::string_view text);

}  // namespace tamsel::utf8
