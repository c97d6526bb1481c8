#pragma once
// The table-driven parser: walks a command tree over the words of a command
// line and yields a ParseResult, or a ParseError (help and version requests
// included).
//
// Rules: subcommand and option names match exactly (a near name is only
// suggested); `--long VALUE` and `--long=VALUE`, `-x VALUE`, `-xVALUE` and
// `-x=VALUE` for an option with a short name; a word of two or more
// characters that begins with `-` is an option, and `--` makes every later
// word a positional value; each option or switch at most once; conflicts are
// refused in either order; unsigned numbers are plain decimal digits within
// their type's range; text values must be valid UTF-8, paths are bytes. Once
// a trailing list has taken its first word, every remaining word joins it.

#include <expected>
#include <span>
#include <string_view>

#include "cli/parse_error.hpp"
#include "cli/parse_result.hpp"
#include "cli/tree.hpp"

namespace tamsel::cli {

// Parses `words` (the command line without the program's name) against `root`.
std::expected<ParseResult, ParseError> run_parser(const CommandDef& root,
                                                  std::span<const std::string_view> words);

}  // namespace tamsel::cli
