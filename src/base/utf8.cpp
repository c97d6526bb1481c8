/*
 * Decodes UTF-8 one character at a time and builds validation, cutting, lossy repair and trimming
 * on decode_at. The lead byte picks the allowed range of the second byte, so overlong forms,
 * surrogates and code points above U+10FFFF fail there. Backward walks skip up to three
 * continuation bytes, then decode forward to confirm.
 */
#include "base/utf8.hpp"

namespace tamsel::utf8 {

namespace {

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Decoded decode_at(std::string_view text, std::size_t pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  // pos must be below text.size(): at(0) is read unchecked, and left counts the bytes from pos to
  // the end.
  const std::size_t left = text.size() - pos;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  char32_t cp;
  // Bounds of the second byte; later continuation bytes are always 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5 to FF and lone continuation bytes are each ill-formed on their own, one byte
    // long.
    return {kReplacement, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A failure reports the i bytes taken so far, without the offending byte, so that byte starts
    // the next step. For example, E0 80 fails with length 1, and E2 82 at the end of the text
    // fails with length 2.
    if (i >= left) return {kReplacement, i, false};
    const unsigned char b = at(i);
    const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {kReplacement, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded d = decode_at(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::size_t floor_boundary(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  // Step back to the start of the character that holds byte `max_bytes`: at
  // most three continuation bytes precede it.
  std::size_t start = max_bytes;
  for (int back = 0; back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start])); ++back) --start;
  // The byte at max_bytes begins a character, or the walk could not move, so cutting there splits
  // nothing.
  if (start == max_bytes) return max_bytes;
  const Decoded d = decode_at(text, start);
  // A well-formed character that runs past the cut must not be split; bytes
  // of an ill-formed run stand alone and may be cut between.
  if (d.valid && start + d.length > max_bytes) return start;
  return max_bytes;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_valid_lossy(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      // An ill-formed run of any length becomes one three-byte U+FFFD, and pos skips the whole
      // run.
      append(out, kReplacement);
    }
    pos += d.length;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  // Below 0x21, only space and tab through carriage return count.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    for (int back = 0; back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start])); ++back) --start;
    const Decoded d = decode_at(text, start);
    // Stops at an ill-formed tail, at a landing point whose character does not end exactly at end,
    // or at non-White_Space.
    if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  // Both steps return views into text, so the result lives only as long as text.
  return trim_end(text.substr(begin));
}

}  // namespace tamsel::utf8
