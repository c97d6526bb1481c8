#pragma once
// The shape of the command tree: commands and their arguments as plain,
// constant data. The tree itself is in command_tree.cpp; the parser walks it.
//
// Naming: an argument's id is the record field it fills (`session_id`), its
// long name is the id with `_` turned into `-` (`--session-id`), and the value
// name shown in usage and help is the id in upper case (`SESSION_ID`).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::cli {

enum class ArgForm : std::uint8_t {
  Positional,  // fills the next free positional place
  Option,      // --long VALUE or --long=VALUE (and -x VALUE when it has a short name)
  Switch,      // --long, no value: true when given
  List,        // the last positional: takes every remaining word once it has begun
};

enum class ValueType : std::uint8_t { Text, Path, Flag, U64, U32 };

struct ArgDef {
  std::string_view id;
  ArgForm form = ArgForm::Positional;
  ValueType type = ValueType::Text;
  bool required = false;
  const char* default_value = nullptr;  // applied when the argument is absent
  std::string_view help = {};
  char short_name = '\0';
  std::string_view conflicts_with = {};  // id of an argument that may not come with this one
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::span<const ArgDef> args = {};
  std::span<const CommandDef> subcommands = {};
  std::span<const std::string_view> aliases = {};  // hidden: they parse, help never lists them
  bool hidden = false;                             // parses, left out of help listings
  bool help_on_empty = false;  // no word after the command: answer with its help
  bool subcommand_required = false;
  std::string_view version = {};  // the top-level command only
  // The argument group named after the record's variant; it holds every
  // argument of the command and restricts nothing.
  std::string_view group = {};
};

// `--session-id` for `session_id`, without the two dashes.
std::string long_name(std::string_view id);
// `SESSION_ID` for `session_id`.
std::string value_name(std::string_view id);
// True when `word` (without dashes) is the long name of `id`.
bool is_long_name_of(std::string_view word, std::string_view id);

// The subcommand called `name` or carrying it as an alias; null when none.
const CommandDef* find_subcommand(const CommandDef& command, std::string_view name);
// The argument with id `id`; null when none.
const ArgDef* find_arg(const CommandDef& command, std::string_view id);

}  // namespace tamsel::cli
