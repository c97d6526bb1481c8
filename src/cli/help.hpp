#pragma once
// Generated usage lines and help texts. A command path runs from the
// top-level command down to the command being described.

#include <span>
#include <string>

#include "cli/tree.hpp"

namespace tamsel::cli {

using CommandPath = std::span<const CommandDef* const>;

// The `help` subcommand that every command with subcommands answers to.
const CommandDef& help_command();

// "tamsel poll <ID> [MODE] [--setup] ...", without the "Usage: " head.
std::string usage_line(CommandPath path);

// The whole help of the last command of `path`: about text, usage, then its
// Commands, Arguments and Options sections. Hidden commands and aliases are
// never listed.
std::string help_text(CommandPath path);

}  // namespace tamsel::cli
