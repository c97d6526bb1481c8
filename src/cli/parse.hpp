#pragma once
// The parse entry: a command line in, one Cli record (or the parse's help,
// version or refusal) out. It prints nothing and keeps nothing between calls.

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/parse_error.hpp"
#include "cli/records.hpp"

namespace tamsel::cli {

// `args` starts with the program's name, which is never matched.
std::expected<Cli, ParseError> parse_command_line(std::span<const std::string_view> args);
std::expected<Cli, ParseError> parse_command_line(int argc, const char* const* argv);
std::expected<Cli, ParseError> parse_command_line(const std::vector<std::string>& args);
std::expected<Cli, ParseError> parse_command_line(std::initializer_list<std::string_view> args);

}  // namespace tamsel::cli
