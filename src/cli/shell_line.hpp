#pragma once
// A shell command line, as Claude Code runs one in the background, cut into
// its simple commands and their words the way a POSIX shell reads them,
// without running or expanding anything: quotes and backslashes are taken
// away, `$NAME` stays as it is written, and `;`, `&`, `|` and a line feed
// (so also `&&` and `||`) end a simple command, but not the `&` of a
// redirection (`2>&1`, `&>file`). Redirections, with their targets, are no
// words of the command. An unclosed quotation runs to the end of the line.

#include <string>
#include <string_view>
#include <vector>

namespace tamsel::cli {

using ShellWords = std::vector<std::string>;

std::vector<ShellWords> split_shell_line(std::string_view line);

}  // namespace tamsel::cli
