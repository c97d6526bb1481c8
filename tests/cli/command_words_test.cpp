// Reading the positional words of a command line of ours as the parser
// reads them, and cutting a shell line into its simple commands.

#include "cli/command_words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/shell_line.hpp"

namespace tamsel::cli {
namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The id a command line holds in the first positional place, as the
// identity check and the hooks read it; "" when it holds none.
TEST(CommandWords, TheIdStandsInItsPlaceWhereverTheOptionsStand) {
  const struct {
    const char* words;
    const char* command;
    std::vector<std::string> positionals;
  } cases[] = {
      {"poll zedc listen", "poll", {"zedc", "listen"}},
      {"poll --live zedc listen", "poll", {"zedc", "listen"}},
      {"poll zedc --timeout 100 listen", "poll", {"zedc", "listen"}},
      {"poll --timeout 100 zedc", "poll", {"zedc"}},
      {"poll --timeout=100 zedc", "poll", {"zedc"}},
      {"poll okp --parent zedc", "poll", {"okp"}},
      {"poll okp listen --session-id zedc", "poll", {"okp", "listen"}},
      {"poll --parent zedc okp listen", "poll", {"okp", "listen"}},
      // An option's value never reads as an option; then the option has none.
      {"poll --parent --live zedc", "poll", {"zedc"}},
      // After "--" every word is positional, one that reads as an option too.
      {"poll --live -- -zedc listen", "poll", {"-zedc", "listen"}},
      // An option another version declares passes as a switch.
      {"poll --newer zedc", "poll", {"zedc"}},
      {"_touch-wrapper main-spine main-touch", "_touch-wrapper", {"main-spine", "main-touch"}},
      // A subcommand joins the command's name; a short option takes its value.
      {"live signoff -m bye pemrose", "live signoff", {"pemrose"}},
      {"live signoff -mbye pemrose", "live signoff", {"pemrose"}},
      // A trailing list takes every word from its first on.
      {"live amend-signoff pemrose notes --here",
       "live amend-signoff",
       {"pemrose", "notes", "--here"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> words = split(c.words);
    auto read = read_command_words(words);
    ASSERT_TRUE(read) << c.words;
    EXPECT_EQ(read->command, c.command) << c.words;
    EXPECT_EQ(std::vector<std::string>(read->positionals.begin(), read->positionals.end()),
              c.positionals)
        << c.words;
  }
  for (const char* none : {"", "no-such-command zedc", "live no-such zedc"}) {
    const std::vector<std::string> words = split(none);
    EXPECT_FALSE(read_command_words(words)) << none;
  }
}

TEST(ShellLine, QuotesAreTakenAwayAndOperatorsEndACommand) {
  using Commands = std::vector<ShellWords>;
  const struct {
    const char* line;
    Commands commands;
  } cases[] = {
      {R"("$TAMSEL" poll zedc listen --live)", {{"$TAMSEL", "poll", "zedc", "listen", "--live"}}},
      {R"('/a b/tamsel' poll 'ze'dc)", {{"/a b/tamsel", "poll", "zedc"}}},
      {R"(cd "/w" && tamsel poll zedc 2>&1 &>x | tee log; echo done &)",
       {{"cd", "/w"}, {"tamsel", "poll", "zedc"}, {"tee", "log"}, {"echo", "done"}}},
      // Redirections, with a target written apart, are no words; quoted, they are.
      {R"(t poll 2>/dev/null zedc >> log 2> err listen ">" \<)",
       {{"t", "poll", "zedc", "listen", ">", "<"}}},
      {R"(a\ b "c\"d\\" '' "unclosed)", {{"a b", "c\"d\\", "", "unclosed"}}},
      {"one \\\ntwo\nthree", {{"one", "two"}, {"three"}}},
      {"  ;  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_line(c.line), c.commands) << c.line;
}

// What a shell runs with -c: the first word past its options, which -c may
// stand among in any place.
TEST(ShellLine, AShellsCommandStringIsTheFirstWordPastItsOptions) {
  const struct {
    const char* line;
    std::optional<std::string> runs;
  } cases[] = {
      {"bash -c 'a b'", "a b"},
      {"/bin/sh -ec 'a'", "a"},
      {"bash -lc a", "a"},
      {"bash -c -x a b", "a"},
      {"bash --login -o pipefail +O extglob -c a", "a"},
      {"bash --rcfile -c -c a", "a"},
      {"bash --init-file f -c a", "a"},
      {"zsh -c -- -a", "-a"},
      {"dash script.sh -c a", std::nullopt},
      {"bash +c a", std::nullopt},
      {"bash -o c a", std::nullopt},
      {"bash -c", std::nullopt},
      {"bashful -c a", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<ShellWords> commands = split_shell_line(c.line);
    ASSERT_EQ(commands.size(), 1u) << c.line;
    const std::optional<std::string_view> runs = shell_command_string(commands[0], 0);
    EXPECT_EQ(runs ? std::optional<std::string>(*runs) : std::nullopt, c.runs) << c.line;
  }
}

}  // namespace
}  // namespace tamsel::cli
