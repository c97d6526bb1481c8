// Reading a shell line for the simple commands it runs, the input it gives
// them, and the program each of them runs past its runners.

#include "cli/shell_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/shell_runners.hpp"
#include "cli/shell_tokens.hpp"

namespace tamsel::cli {
namespace {

using Commands = std::vector<ShellWords>;

TEST(ShellLine, TheCommandsThatRunCountWhereverTheyStand) {
  const struct {
    const char* line;
    Commands commands;
  } cases[] = {
      {"while true; do a x; done", {{"true"}, {"a", "x"}}},
      {"until a; do b; done & c", {{"a"}, {"b"}, {"c"}}},
      {"( a ); { b; }; (c)", {{"a"}, {"b"}, {"c"}}},
      {"if a; then b; elif c; then d; else e; fi", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"! a && time b || time -p c |& d", {{"a"}, {"b"}, {"c"}, {"d"}}},
      // With another option, `time` is the program of that name.
      {"time -f %e a", {{"time", "-f", "%e", "a"}}},
      // Reserved words are such only where a command begins, unquoted.
      {"echo if then { done; 'if' a", {{"echo", "if", "then", "{", "done"}, {"if", "a"}}},
      // for's words, case's word and patterns, [[ ]] and (( )) run nothing.
      {"for x in a b; do c \"$x\"; done", {{"c", "$x"}}},
      {"for x do a; done; for ((i = 0; i < 3; i++)); do b; done", {{"a"}, {"b"}}},
      {"case a in b|esac) c ;; (d) e;& f) ;;& esac; g", {{"c"}, {"e"}, {"g"}}},
      {"case $x in\n  a) case y in y) b ;; esac ;;\n  *) c\nesac", {{"b"}, {"c"}}},
      {"[[ -n a && b < c ]] && d; (( i < 3 )) || e", {{"d"}, {"e"}}},
      {"f() { a; }; function g { b; }; function h() (c)", {{"a"}, {"b"}, {"c"}}},
      // A comment runs to the end of its line; a # inside a word is none.
      {"a # b; c\nd a#b $#", {{"a"}, {"d", "a#b", "$#"}}},
      // Substitutions that run commands are read, as written in their word.
      {"echo \"$(a \"x\")\" `b \\`c\\`` <(d) $((1 + 2)) ${v:-e f}",
       {{"a", "x"},
        {"c"},
        {"b", "`c`"},
        {"d"},
        {"echo", "$(a \"x\")", "`b \\`c\\``", "<(d)", "$((1 + 2))", "${v:-e f}"}}},
      {"v=(a b) c=@(d|e) f", {{"v=(a b)", "c=@(d|e)", "f"}}},
      // Quotes: $'…' with its escapes, $"…", and what stays as written.
      {R"(a $'b\x20c\'\n\101\u00e9' $"d e" "$'f'" \$g)",
       {{"a", "b c'\nA\u00e9", "d e", "$'f'", "$g"}}},
      {"a \"unclosed $(b", {{"b"}, {"a", "unclosed $(b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_line(c.line), c.commands) << c.line;
}

// A here-document's body and a here-string are the input of their
// command, never commands; a line may open several, and the last
// redirection of the input wins.
TEST(ShellLine, AHereDocumentOrAHereStringIsTheInputOfItsCommand) {
  const struct {
    const char* line;
    std::vector<ShellCommand> commands;
  } cases[] = {
      {"cat <<EOF >out; b\na \\$x \\\\ \\\"\nEOF\nc",
       {{{"cat"}, "a $x \\ \\\"\n"}, {{"b"}, std::nullopt}, {{"c"}, std::nullopt}}},
      {"cat <<'EOF'\na \\$x\n EOF\nEOF", {{{"cat"}, "a \\$x\n EOF\n"}}},
      {"cat <<-\"E\" 3<<F\n\t\ta\n\tE\nb\nF\nc", {{{"cat"}, "a\n"}, {{"c"}, std::nullopt}}},
      {"cat <<EOF\nnever closed", {{{"cat"}, "never closed\n"}}},
      {"a <<< 'b c' 2<<<d", {{{"a"}, "b c\n"}}},
      {"a <<< b < file; c 0<<< d", {{{"a"}, std::nullopt}, {{"c"}, "d\n"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_shell_line(c.line), c.commands) << c.line;
}

// What a shell runs: its -c string, or its input when it names no script
// to run (or is given -s).
TEST(ShellLine, AShellRunsItsInputWhenItNamesNoScript) {
  const struct {
    const char* line;
    std::optional<std::string> runs;
  } cases[] = {
      {"bash -c 'a b' <<< c", "a b"},
      {"bash -s <<< 'a b'", "a b\n"},
      {"sh -s x y <<EOF\na\nEOF", "a\n"},
      {"bash -o pipefail - <<< a", "a\n"},
      {"bash run.sh <<< a", std::nullopt},
      {"bash -s < script", std::nullopt},
      {"bash", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<ShellCommand> commands = read_shell_line(c.line);
    ASSERT_EQ(commands.size(), 1u) << c.line;
    const std::optional<std::string_view> runs = shell_script(commands[0], 0);
    EXPECT_EQ(runs ? std::optional<std::string>(*runs) : std::nullopt, c.runs) << c.line;
  }
}

TEST(ShellLine, ALineIsReadWithinItsBounds) {
  std::string line = "a; #";
  line.resize(kShellLineMax, 'x');
  EXPECT_EQ(split_shell_line(line), Commands{{"a"}});
  line += 'x';
  EXPECT_EQ(split_shell_line(line), Commands{});
  // Substitutions are read to a depth, and a line of openings stays linear.
  EXPECT_EQ(split_shell_line("$(a $(b $(c $(d $(e $(f))))))"),
            (Commands{{"d", "$(e $(f))"},
                      {"c", "$(d $(e $(f)))"},
                      {"b", "$(c $(d $(e $(f))))"},
                      {"a", "$(b $(c $(d $(e $(f)))))"},
                      {"$(a $(b $(c $(d $(e $(f))))))"}}));
  EXPECT_EQ(split_shell_line(std::string(kShellLineMax, '(')), Commands{});
}

// The program a simple command runs: past the assignments, and past each
// runner with its own options and operands; the words after it are its
// arguments.
TEST(ShellRunners, TheProgramStandsPastTheRunnersAndTheirOptions) {
  const struct {
    const char* line;
    std::optional<std::size_t> at;
  } cases[] = {
      {"a b", 0},
      {"A=1 B= a", 2},
      {"timeout 5 grep tamsel poll", 2},
      {"timeout -s KILL -k5 --foreground --signal TERM 60 a", 8},
      {"/usr/bin/env -i -u X --chdir=/w -C /w - A=1 nohup a", 10},
      {"nice -n 5 stdbuf -oL -e 0 setsid -f exec -a name a", 12},
      {"nice -10 command -p time -p -o f a", 8},
      {"timeout --sig KILL -- 5 a", 5},
      {"env -- a", 2},
      {"A=1", std::nullopt},
      {"timeout 5", std::nullopt},
      {"env A=1", std::nullopt},
      {"command -v a", std::nullopt},
      {"exec >log", std::nullopt},
  };
  for (const auto& c : cases) {
    const Commands commands = split_shell_line(c.line);
    ASSERT_EQ(commands.size(), 1u) << c.line;
    EXPECT_EQ(command_word(commands[0]), c.at) << c.line;
  }
}

}  // namespace
}  // namespace tamsel::cli
