/*
 * Parses the command line; a parse error ends with report's status, otherwise with dispatch's.
 */
#include "cli/parse.hpp"
#include "tamsel/dispatch.hpp"

int main(int argc, char** argv) {
  auto cli = tamsel::cli::parse_command_line(argc, argv);
  if (!cli) return tamsel::cli::report(cli.error());
  return tamsel::dispatch(*cli);
}
