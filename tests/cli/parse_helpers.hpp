#pragma once
// Shared by the command-line tests: parse words as `tamsel <words...>`, and
// print records and failures readably when an expectation fails.

#include <ostream>
#include <string>
#include <vector>

#include "cli/parse.hpp"
#include "cli/records.hpp"

namespace tamsel::cli {

inline void PrintTo(const Cli& cli, std::ostream* os) { *os << describe(cli); }
inline void PrintTo(const Commands& command, std::ostream* os) { *os << describe(command); }
inline void PrintTo(const ParseError& error, std::ostream* os) { *os << render(error); }

namespace test {

using Words = std::vector<std::string>;

inline std::string joined(const Words& words) {
  std::string out = "tamsel";
  for (const auto& w : words) out += " " + w;
  return out;
}

inline std::expected<Cli, ParseError> parse(const Words& words) {
  Words args{"tamsel"};
  args.insert(args.end(), words.begin(), words.end());
  return parse_command_line(args);
}

}  // namespace test
}  // namespace tamsel::cli
