#pragma once
// A text as one double-quoted line that shows every character it holds: the
// quote and the backslash behind a backslash, line feed, carriage return, tab
// and NUL as \n \r \t \0, and every character that would not show or would
// join its neighbour (controls, format and private-use characters, unassigned
// code points, separators other than the plain space, combining marks) as
// \u{hex}. Everything else, single quotes and printable non-ASCII included,
// stays as it is. Whatever the text holds, the result takes one line.

#include <string>
#include <string_view>

namespace tamsel::wrapper {

std::string quote_line(std::string_view text);

// The characters written as \u{hex} (besides the four short escapes).
bool needs_unicode_escape(char32_t cp);

}  // namespace tamsel::wrapper
