/*
 * Turns a ParseError into printed text and an exit status. report renders the text, picks the
 * stream by is_success and returns 0 or 2 on the same test.
 */
#include "cli/parse_error.hpp"

#include <cstdio>

#include "cli/help.hpp"

namespace tamsel::cli {

bool is_success(const ParseError& error) {
  return error.kind == ErrorKind::DisplayHelp || error.kind == ErrorKind::DisplayVersion;
}

std::string render(const ParseError& error) {
  switch (error.kind) {
    case ErrorKind::DisplayHelp:
    // An empty command line renders the full help too. Since is_success is false for it, it goes
    // to standard error with status 2.
    case ErrorKind::DisplayHelpOnEmpty:
      return help_text(error.path);
    case ErrorKind::DisplayVersion:
      // The name and version come from the first command of the path, the top-level one.
      return std::string(error.path.front()->name) + " " +
             std::string(error.path.front()->version) + "\n";
    default:
      break;
  }
  std::string out = "error: " + error.message + "\n";
  for (const std::string& tip : error.tips) out += "\n  tip: " + tip + "\n";
  if (!error.path.empty()) out += "\nUsage: " + usage_line(error.path) + "\n";
  out += "\nFor more information, try '--help'.\n";
  return out;
}

int report(const ParseError& error) {
  const std::string text = render(error);
  std::FILE* stream = is_success(error) ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  return is_success(error) ? 0 : 2;
}

}  // namespace tamsel::cli
