#include "cli/shell_runners.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace tamsel::cli {
namespace {

// A program that runs the command after its own words, with the options
// that take a value (which the next word is when none is joined to them),
// the options with which it runs nothing, and the operands before the
// command.
struct Runner {
  std::string_view name;
  std::string_view valued_letters;
  std::array<std::string_view, 3> valued_long;
  std::string_view quiet_letters;
  int operands;
  bool takes_assignments;
};

constexpr Runner kRunners[] = {
    {"env", "uCS", {"--unset", "--chdir", "--split-string"}, "", 0, true},
    {"exec", "a", {}, "", 0, false},
    {"nohup", "", {}, "", 0, false},
    {"setsid", "", {}, "", 0, false},
    {"nice", "n", {"--adjustment"}, "", 0, false},
    {"timeout", "ks", {"--kill-after", "--signal"}, "", 1, false},
    {"stdbuf", "ioe", {"--input", "--output", "--error"}, "", 0, false},
    {"command", "", {}, "vV", 0, false},
    {"time", "fo", {"--format", "--output"}, "", 0, false},
};

const Runner* runner_named(std::string_view word) {
  const std::string_view name = command_name(word);
  for (const Runner& runner : kRunners) {
    if (runner.name == name) return &runner;
  }
  return nullptr;
}

// `NAME=value` before a command sets a variable for it.
bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  return std::all_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(eq), [](char c) {
    return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// A long option without its value joined by `=` that takes the next word:
// any unique start of a valued one's name, as getopt reads it.
bool long_takes_value(const Runner& runner, std::string_view option) {
  if (option.size() <= 2 || option.find('=') != std::string_view::npos) return false;
  return std::any_of(
      runner.valued_long.begin(), runner.valued_long.end(),
      [&](std::string_view name) { return !name.empty() && name.starts_with(option); });
}

// The index of the command that `runner`, whose options begin at `at`,
// runs; nothing when it runs none.
std::optional<std::size_t> past_runner(const Runner& runner, const ShellWords& words,
                                       std::size_t at) {
  while (at < words.size()) {
    const std::string_view word = words[at];
    if (word == "--") {
      ++at;
      break;
    }
    if (word == "-" && runner.takes_assignments) {  // env's `-`: -i
      ++at;
      continue;
    }
    if (word.size() < 2 || word[0] != '-') break;
    ++at;
    if (word.starts_with("--")) {
      if (long_takes_value(runner, word)) ++at;
      continue;
    }
    for (std::size_t letter = 1; letter < word.size(); ++letter) {
      if (runner.quiet_letters.find(word[letter]) != std::string_view::npos) return std::nullopt;
      if (runner.valued_letters.find(word[letter]) != std::string_view::npos) {
        if (letter + 1 == word.size()) ++at;  // else the rest of the word is its value
        break;
      }
    }
  }
  at += static_cast<std::size_t>(runner.operands);
  if (runner.takes_assignments) {
    while (at < words.size() && is_assignment(words[at])) ++at;
  }
  if (at >= words.size()) return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::size_t> command_word(const ShellWords& words) {
  std::size_t at = 0;
  while (at < words.size() && is_assignment(words[at])) ++at;
  while (at < words.size()) {
    const Runner* runner = runner_named(words[at]);
    if (!runner) return at;
    auto next = past_runner(*runner, words, at + 1);
    if (!next) return std::nullopt;
    at = *next;
  }
  return std::nullopt;
}

}  // namespace tamsel::cli
