#include "cli/command_words.hpp"

#include "cli/command_tree.hpp"

namespace tamsel::cli {
namespace {

bool looks_like_option(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

// The declared option or switch that `word` names: `--long`, `--long=V`,
// `-x`, `-xV`, `-x=V`. Null for one the command does not declare.
const ArgDef* named_option(const CommandDef& command, std::string_view word) {
  if (word.starts_with("--")) {
    const std::string_view name = word.substr(2, word.find('=') - 2);
    for (const ArgDef& arg : command.args) {
      if ((arg.form == ArgForm::Option || arg.form == ArgForm::Switch) &&
          is_long_name_of(name, arg.id)) {
        return &arg;
      }
    }
    return nullptr;
  }
  for (const ArgDef& arg : command.args) {
    if (arg.form == ArgForm::Option && arg.short_name == word[1]) return &arg;
  }
  return nullptr;
}

// True when the option word carries its value in itself.
bool value_joined(std::string_view word) {
  return word.starts_with("--") ? word.find('=') != std::string_view::npos : word.size() > 2;
}

// How many positional places come before the command's trailing list; none
// when it has no list.
std::optional<std::size_t> list_place(const CommandDef& command) {
  std::size_t places = 0;
  for (const ArgDef& arg : command.args) {
    if (arg.form == ArgForm::List) return places;
    if (arg.form == ArgForm::Positional) ++places;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommandWords> read_command_words(const CommandDef& root,
                                               std::span<const std::string_view> words) {
  if (words.empty()) return std::nullopt;
  const CommandDef* command = find_subcommand(root, words[0]);
  if (command == nullptr) return std::nullopt;
  CommandWords read{std::string(command->name), {}};
  std::optional<std::size_t> list = list_place(*command);
  bool only_positionals = false;
  for (std::size_t at = 1; at < words.size(); ++at) {
    const std::string_view word = words[at];
    if (only_positionals) {
      read.positionals.push_back(word);
    } else if (word == "--") {
      only_positionals = true;
    } else if (looks_like_option(word)) {
      const ArgDef* option = named_option(*command, word);
      // An option's value is the next word unless that one reads as an
      // option itself, as the parser takes it.
      if (option != nullptr && option->form == ArgForm::Option && !value_joined(word) &&
          at + 1 < words.size() && !looks_like_option(words[at + 1])) {
        ++at;
      }
    } else if (!command->subcommands.empty()) {
      const CommandDef* sub = find_subcommand(*command, word);
      if (sub == nullptr) return std::nullopt;
      command = sub;
      read.command += ' ';
      read.command += sub->name;
      list = list_place(*command);
    } else {
      read.positionals.push_back(word);
      if (list && read.positionals.size() > *list) only_positionals = true;
    }
  }
  return read;
}

std::optional<CommandWords> read_command_words(std::span<const std::string_view> words) {
  return read_command_words(build_command_tree(), words);
}

std::optional<CommandWords> read_command_words(std::span<const std::string> words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return read_command_words(build_command_tree(), views);
}

}  // namespace tamsel::cli
