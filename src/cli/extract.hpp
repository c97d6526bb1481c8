#pragma once
// Turns a ParseResult into the records. With the command tree as it stands
// these never fail on a result the parser produced; their three failures
// guard against a tree and records that disagree.

#include <expected>

#include "cli/parse_error.hpp"
#include "cli/parse_result.hpp"
#include "cli/records.hpp"

namespace tamsel::cli {

// `command` is the record of the chosen subcommand when it is one of the
// top-level commands, else empty. Fails only as commands_from_parse_result does.
std::expected<Cli, ParseError> cli_from_parse_result(ParseResult& result);

// Takes the chosen subcommand out of `result` and reads its record. Fails with
// "a subcommand is required but one was not provided" when none was chosen,
// "the subcommand '<name>' wasn't recognized" for a name of no record, and
// "the following required argument was not provided: <id>" naming the first
// required field, in declaration order, that holds no value.
std::expected<Commands, ParseError> commands_from_parse_result(ParseResult& result);
std::expected<LiveCommands, ParseError> live_commands_from_parse_result(ParseResult& result);

}  // namespace tamsel::cli
