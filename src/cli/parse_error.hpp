#pragma once
// A parse that yields no record: a request for help or the version, or a
// refusal. The error carries its kind, its own text and the command it is
// rendered against; the full text (usage, tips, help) is only built when
// `render` is called, so a parse that succeeds never pays for it.

#include <span>
#include <string>
#include <vector>

#include "cli/tree.hpp"

namespace tamsel::cli {

enum class ErrorKind {
  DisplayHelp,         // -h, --help, `help`: the help text, on standard output
  DisplayVersion,      // -V, --version
  DisplayHelpOnEmpty,  // `tamsel`, `tamsel live` alone: the help, as a failure
  UnknownArgument,     // an unknown option, or a word with no place to go
  InvalidSubcommand,
  InvalidValue,  // a value that does not convert to the argument's type
  NoValue,       // an option at the end of the line, or before another option
  UnexpectedValue,
  MissingRequiredArgument,
  MissingSubcommand,
  ArgumentConflict,
  ArgumentRepeated,
  InvalidUtf8,
};

struct ParseError {
  ErrorKind kind = ErrorKind::UnknownArgument;
  std::string message;            // the failure's own text, without "error: "
  std::vector<std::string> tips;  // suggestions shown under the message
  // The command the failure belongs to, from the top-level command down.
  std::vector<const CommandDef*> path;
};

// True for the help and version requests that end a parse successfully.
bool is_success(const ParseError& error);

// The whole text as the program prints it: the help or the version, or
// "error: ..." with tips, the command's usage and a hint to --help.
std::string render(const ParseError& error);

// Prints `render(error)` (standard output for help and version, standard
// error otherwise) and returns the exit status: 0 for help and version, 2 otherwise.
int report(const ParseError& error);

}  // namespace tamsel::cli
