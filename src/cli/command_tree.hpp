#pragma once
// The command tree of `tamsel`: every command, argument, default, conflict,
// hidden mark, alias, about and help text. It is constant data, so building
// it costs nothing at start-up.

#include "cli/tree.hpp"

namespace tamsel::cli {

inline constexpr std::string_view kProgramName = "tamsel";
inline constexpr std::string_view kProgramAbout = "Carrier tamsel messaging for Claude Code";
inline constexpr std::string_view kProgramVersion = TAMSEL_VERSION;  // set by the build

// The top-level command `tamsel`, with its 31 subcommands in declaration
// order; `live` holds its 15.
const CommandDef& build_command_tree();

}  // namespace tamsel::cli
