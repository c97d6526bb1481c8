#pragma once
// The positional words of a command line of ours, read the way the parser
// reads them: for a look at what a running process was started for (its
// /proc command line), or at a command Claude Code runs in the background.
// The command's declared options and switches are passed over, each option
// with its value; "--" makes every later word positional, as does a
// trailing list once it has begun. A word that reads as an option the
// command does not declare (another version's) is passed over as a switch.
// Nothing is checked beyond that: the words need not parse.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/tree.hpp"

namespace tamsel::cli {

struct CommandWords {
  // The command's name as the tree declares it ("poll", "live start"); an
  // alias is read as the command it stands for.
  std::string command;
  std::vector<std::string_view> positionals;
};

// `words` without the program's name. Nothing when the first word names no
// command of `root`.
std::optional<CommandWords> read_command_words(const CommandDef& root,
                                               std::span<const std::string_view> words);
// The same against the program's own tree.
std::optional<CommandWords> read_command_words(std::span<const std::string_view> words);
std::optional<CommandWords> read_command_words(std::span<const std::string> words);

}  // namespace tamsel::cli
