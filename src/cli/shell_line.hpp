#pragma once
// A shell command line, as Claude Code runs one in the background, read for
// the simple commands a POSIX shell (and bash) would run of it, without
// running or expanding anything (its words as shell_tokens reads them).
//
// Every simple command that may run counts, wherever it stands: in a list
// or a pipeline (`;`, `&`, `&&`, `||`, `|`, line feeds), in `( … )` and
// `{ …; }`, in the conditions and bodies of `if`/`elif`/`else`, `while`,
// `until`, `for … in …; do … done` and `case`, after `!` and `time`, in a
// function's body, and in a substitution (`$(…)`, `` `…` ``, `<(…)`). What
// runs nothing is no command: comments, reserved words, `for`'s words,
// `case`'s word and patterns, `[[ … ]]`, `((…))`, and redirections with
// their targets. A here-document's body or a here-string is the input of
// the command it stands in; it is read only where that command is a shell
// that reads its commands from its input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::cli {

using ShellWords = std::vector<std::string>;

struct ShellCommand {
  ShellWords words;
  // What the line gives the command's standard input (a here-document's
  // body, a here-string and its line feed); nothing when it gives none
  // or a file.
  std::optional<std::string> input;

  bool operator==(const ShellCommand&) const = default;
};

// How deep substitutions inside substitutions are read.
inline constexpr int kSubstitutionDepth = 4;

std::vector<ShellCommand> read_shell_line(std::string_view line, int depth = kSubstitutionDepth);

// The words of each simple command of read_shell_line.
std::vector<ShellWords> split_shell_line(std::string_view line);

// The name a command word runs by: its base name (`/usr/bin/env` is `env`).
std::string_view command_name(std::string_view word);

// A word that starts a shell (`sh`, `bash`, `/bin/dash`, ...).
bool names_shell(std::string_view word);

// The command string that the shell named by `words[at]` runs, when its
// options hold -c (`bash -c`, `sh -ec`, `bash -lc`, `bash --login -o pipefail
// -c`): the first word after its options, which end at the first word that
// is none or after `--`. Nothing when the shell is given no -c or no string
// (it runs a script or reads its input). The string is a command line of its
// own, for read_shell_line.
std::optional<std::string_view> shell_command_string(const ShellWords& words, std::size_t at);

// The command line that the shell named by `command.words[at]` runs: its -c
// string, or, when it reads its commands from its input (no -c and no
// script named, or -s), the input the line gives it (`bash -s <<< '…'`,
// `sh <<EOF`). Nothing otherwise.
std::optional<std::string_view> shell_script(const ShellCommand& command, std::size_t at);

}  // namespace tamsel::cli
