#pragma once
// A shell command line, as Claude Code runs one in the background, cut into
// its simple commands and their words the way a POSIX shell reads them,
// without running or expanding anything: quotes and backslashes are taken
// away, `$NAME` stays as it is written, and `;`, `&`, `|` and a line feed
// (so also `&&` and `||`) end a simple command, but not the `&` of a
// redirection (`2>&1`, `&>file`). Redirections, with their targets, are no
// words of the command. An unclosed quotation runs to the end of the line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::cli {

using ShellWords = std::vector<std::string>;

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
// own, for split_shell_line.
std::optional<std::string_view> shell_command_string(const ShellWords& words, std::size_t at);

}  // namespace tamsel::cli
