/*
 * Builds usage lines and help text from a path of CommandDefs. The last entry is the command being
 * described, and the earlier entries only supply names for the usage line. help_text lists the
 * visible subcommands plus a synthetic help entry, then the arguments, then the options with help
 * and version rows appended. append_rows aligns each section on its own widest left column.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/command_tree.hpp"

namespace tamsel::cli {
namespace {

constexpr ArgDef kHelpArgs[] = {
    {.id = "command", .form = ArgForm::List, .help = "Print help for the subcommand(s)"},
};

// This entry is not part of the command tree; help_text appends it to every Commands list.
constexpr CommandDef kHelpCommand = {
    .name = "help",
    .about = "Print this message or the help of the given subcommand(s)",
    .args = kHelpArgs,
};

// "  left  right" rows with the right column aligned.
void append_rows(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [left, right] : rows) {
    out += "  ";
    out += left;
    if (!right.empty()) {
      // Pads to the widest left text plus two spaces. For example, with the lefts setup and
      // cleanup-session (15 characters), setup gets 15 - 5 + 2 = 12 spaces.
      out.append(width - left.size() + 2, ' ');
      out += right;
    }
    out += '\n';
  }
}

std::string option_left(const ArgDef& arg) {
  std::string left;
  if (arg.short_name != '\0') {
    left = {'-', arg.short_name, ',', ' '};
  } else {
    // Four spaces take the place of a short form such as `-m, `, so long names line up with those
    // that have one.
    left = "    ";
  }
  left += "--" + long_name(arg.id);
  if (arg.form == ArgForm::Option) left += " <" + value_name(arg.id) + ">";
  return left;
}

std::string with_default(const ArgDef& arg) {
  std::string text(arg.help);
  if (arg.default_value != nullptr) {
    if (!text.empty()) text += ' ';
    text += "[default: ";
    text += arg.default_value;
    text += ']';
  }
  return text;
}

}  // namespace

const CommandDef& help_command() { return kHelpCommand; }

namespace {

// How `arg` appears in a usage line: `<ID>`, `[MODE]`, `[MESSAGE]...`,
// `--agent <AGENT>`, `[--period <PERIOD>]`, `[-m <MESSAGE>]`, `[--once]`.
std::string usage_form(const ArgDef& arg) {
  const std::string value = value_name(arg.id);
  switch (arg.form) {
    case ArgForm::Positional:
      // Required positionals get angle brackets and optional ones square brackets; a List adds
      // `...` after either.
      return arg.required ? "<" + value + ">" : "[" + value + "]";
    case ArgForm::List:
      return (arg.required ? "<" + value + ">" : "[" + value + "]") + "...";
    case ArgForm::Switch:
      return "[--" + long_name(arg.id) + "]";
    case ArgForm::Option: {
      std::string form =
          arg.short_name != '\0' ? std::string{'-', arg.short_name} : "--" + long_name(arg.id);
      form += " <" + value + ">";
      return arg.required ? form : "[" + form + "]";
    }
  }
  return {};
}

}  // namespace

std::string usage_line(CommandPath path) {
  std::string line;
  for (const CommandDef* command : path) {
    if (!line.empty()) line += ' ';
    line += command->name;
  }
  // path must be non-empty. Only the last command's args and subcommands are shown; the earlier
  // commands contribute names alone.
  const CommandDef& command = *path.back();
  if (!command.subcommands.empty()) {
    line += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  for (const ArgDef& arg : command.args) {
    line += ' ';
    line += usage_form(arg);
  }
  return line;
}

std::string help_text(CommandPath path) {
  const CommandDef& command = *path.back();
  std::string out;
  out += command.about;
  out += "\n\nUsage: ";
  out += usage_line(path);
  out += '\n';

  if (!command.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CommandDef& sub : command.subcommands) {
      if (!sub.hidden) rows.emplace_back(std::string(sub.name), std::string(sub.about));
    }
    rows.emplace_back(std::string(kHelpCommand.name), std::string(kHelpCommand.about));
    out += "\nCommands:\n";
    append_rows(out, rows);
  }

  std::vector<std::pair<std::string, std::string>> positionals;
  std::vector<std::pair<std::string, std::string>> options;
  for (const ArgDef& arg : command.args) {
    if (arg.form == ArgForm::Positional || arg.form == ArgForm::List) {
      positionals.emplace_back(usage_form(arg), with_default(arg));
    } else {
      options.emplace_back(option_left(arg), with_default(arg));
    }
  }
  // Every command gets a help row, but the version row appears only when the described command
  // itself sets version.
  options.emplace_back("-h, --help", "Print help");
  if (!command.version.empty()) options.emplace_back("-V, --version", "Print version");

  if (!positionals.empty()) {
    out += "\nArguments:\n";
    append_rows(out, positionals);
  }
  out += "\nOptions:\n";
  append_rows(out, options);
  return out;
}

}  // namespace tamsel::cli
