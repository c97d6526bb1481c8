/*
 * Turns a raw command line into a Cli record in two stages. run_parser matches the words against
 * the command tree, and cli_from_parse_result maps that result onto a record. A failure at either
 * stage returns as a ParseError. The other overloads only gather their words as string views and
 * forward to the span form.
 */
#include "cli/parse.hpp"

#include "cli/command_tree.hpp"
#include "cli/extract.hpp"
#include "cli/parser.hpp"

namespace tamsel::cli {

std::expected<Cli, ParseError> parse_command_line(std::span<const std::string_view> args) {
  // The first word is the program's name. An empty line stays an empty span instead of forming an
  // out-of-range subspan.
  const std::span<const std::string_view> words = args.empty() ? args : args.subspan(1);
  auto result = run_parser(build_command_tree(), words);
  if (!result) return std::unexpected(std::move(result.error()));
  auto cli = cli_from_parse_result(*result);
  if (!cli) {
    ParseError error = std::move(cli.error());
    // An extraction failure carries no command of its own, so it is pinned to the top-level
    // command and render prints the top-level usage line.
    error.path = {&build_command_tree()};
    return std::unexpected(std::move(error));
  }
  return cli;
}

std::expected<Cli, ParseError> parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return parse_command_line(std::span<const std::string_view>(args));
}

std::expected<Cli, ParseError> parse_command_line(const std::vector<std::string>& args) {
  // Each view refers to a string of `args`, which the caller holds for the whole call.
  std::vector<std::string_view> views(args.begin(), args.end());
  return parse_command_line(std::span<const std::string_view>(views));
}

std::expected<Cli, ParseError> parse_command_line(std::initializer_list<std::string_view> args) {
  return parse_command_line(std::span<const std::string_view>(args.begin(), args.size()));
}

}  // namespace tamsel::cli
