#pragma once
// The tokens of a shell command line, read the way a POSIX shell (and bash)
// reads them, without running or expanding anything: words with their
// quotes and backslashes taken away ('…', "…", $'…' with its escapes
// decoded, $"…"), `$NAME`, `${…}`, `$(…)`, `$((…))` and `` `…` `` kept as
// written; operators (`;` `&` `&&` `|` `||` `|&` `(` `)` `;;` `;&` `;;&` and
// the line feed); redirections with their targets (`2>&1`, `>log`, `&>x`,
// `<<EOF` with its here-document's body, `<<<word`); and `((…))`. A `#` that
// begins a word begins a comment, which runs to the end of its line. An
// unclosed quotation or substitution runs to the end of the line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::cli {

// A line longer than this is not read: it gives no tokens.
inline constexpr std::size_t kShellLineMax = 16 * 1024;

enum class ShellTokenKind { Word, Operator, Redirection, Arithmetic };

struct ShellToken {
  ShellTokenKind kind = ShellTokenKind::Word;
  // A word without its quotes; an operator as written ("&&", "\n").
  std::string text;
  // A word that held a quote or a backslash, which is never a reserved word.
  bool quoted = false;
  // A redirection of the standard input (`<file`, `<<EOF`, `<<<word`).
  bool redirects_input = false;
  // What such a redirection hands the standard input when the line itself
  // holds it: a here-document's body, or a here-string's word and a line
  // feed. Nothing for a file.
  std::optional<std::string> input;
  // The command lines of the substitutions in a word or in a redirection's
  // target that run commands (`$(…)`, `` `…` ``, `<(…)`, `>(…)`).
  std::vector<std::string> substitutions;

  bool operator==(const ShellToken&) const = default;
};

std::vector<ShellToken> shell_tokens(std::string_view line);

}  // namespace tamsel::cli
