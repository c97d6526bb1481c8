#pragma once
// Status lines in terminal colour, and the removal of terminal escapes from
// captured text before it reaches a log.

#include <cstdio>
#include <string>
#include <string_view>

namespace tamsel {

// `text` wrapped in cyan: ESC "[36m", the text, ESC "[0m".
std::string status_line(std::string_view text);

// Writes status_line(text) and a line feed to `out`, always in colour.
void print_status(std::string_view text, std::FILE* out = stdout);

// A copy of `text` without the control sequences that begin with ESC "[":
// parameter and intermediate bytes (0x20..0x3F) and the final byte
// (0x40..0x7E) go too. A sequence still open at the end is dropped; an ESC
// not followed by "[" stays. Only ASCII bytes are ever removed.
std::string strip_ansi(std::string_view text);

}  // namespace tamsel
