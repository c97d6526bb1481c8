/*
 * Derives an argument's long and value names from its id by rewriting characters one at a time,
 * and finds subcommands and arguments by a linear scan that returns pointers into the tree's own
 * spans.
 */
#include "cli/tree.hpp"

namespace tamsel::cli {

std::string long_name(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::string value_name(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Compares character by character without building the long name, so a length mismatch fails at
// once.
bool is_long_name_of(std::string_view word, std::string_view id) {
  if (word.size() != id.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char expected = id[i] == '_' ? '-' : id[i];
    if (word[i] != expected) return false;
  }
  return true;
}

// The first subcommand in declaration order whose name or any alias matches wins.
const CommandDef* find_subcommand(const CommandDef& command, std::string_view name) {
  for (const CommandDef& sub : command.subcommands) {
    if (sub.name == name) return &sub;
    for (std::string_view alias : sub.aliases) {
      if (alias == name) return &sub;
    }
  }
  return nullptr;
}

const ArgDef* find_arg(const CommandDef& command, std::string_view id) {
  for (const ArgDef& arg : command.args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

}  // namespace tamsel::cli
