// The record extraction: its three failures on results the parser would never
// produce, and the agreement between the command tree and the records that
// makes those failures unreachable from a command line.

#include "cli/extract.hpp"

#include <gtest/gtest.h>

#include "cli/command_tree.hpp"
#include "cli/record_fields.hpp"
#include "parse_helpers.hpp"

namespace tamsel::cli::test {
namespace {

// Builds a parse result whose chosen subcommand is name, with inner as that subcommand's own
// result; nesting calls gives a path such as live then suppress-drift.
ParseResult choosing(std::string name, ParseResult inner = {}) {
  ParseResult result;
  result.subcommand = std::make_unique<ParseResult::Subcommand>();
  result.subcommand->name = std::move(name);
  result.subcommand->result = std::move(inner);
  return result;
}

TEST(Extract, NoChosenSubcommand) {
  ParseResult empty;
  auto cli = cli_from_parse_result(empty);
  ASSERT_TRUE(cli.has_value());
  EXPECT_FALSE(cli->command.has_value());

  // Both record extractors reject the empty result with the same kind and message, while
  // cli_from_parse_result above accepts it with no command.
  for (auto failure : {commands_from_parse_result(empty).error(),
                       live_commands_from_parse_result(empty).error()}) {
    EXPECT_EQ(failure.kind, ErrorKind::MissingSubcommand);
    EXPECT_EQ(failure.message, "a subcommand is required but one was not provided");
  }
  // Choosing live with nothing under it fails the same way, one level down.
  ParseResult live_alone = choosing("live");
  auto live = commands_from_parse_result(live_alone);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().message, "a subcommand is required but one was not provided");
}

TEST(Extract, UnknownSubcommandName) {
  ParseResult result = choosing("timed-pulse");
  auto live = live_commands_from_parse_result(result);
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind, ErrorKind::InvalidSubcommand);
  EXPECT_EQ(live.error().message, "the subcommand 'timed-pulse' wasn't recognized");

  ParseResult top = choosing("timed-pulse");
  auto cli = cli_from_parse_result(top);  // names no command: an empty record, no failure
  ASSERT_TRUE(cli.has_value());
  EXPECT_FALSE(cli->command.has_value());
}

TEST(Extract, FirstMissingRequiredFieldIsNamed) {
  // Every field but timeout is given, so the failure names timeout, the one absent required field.
  ParseResult poll;
  poll.args = {{"id", {std::string("pemrose")}},
               {"mode", {std::string("listen")}},
               {"setup", {false}},
               {"live", {false}},
               {"psyche", {true}}};
  ParseResult result = choosing("poll", std::move(poll));
  auto command = commands_from_parse_result(result);
  ASSERT_FALSE(command.has_value());
  EXPECT_EQ(command.error().kind, ErrorKind::MissingRequiredArgument);
  EXPECT_EQ(command.error().message, "the following required argument was not provided: timeout");

  ParseResult suppress;
  suppress.args = {{"project", {std::string("tarvik")}}};
  // The nested result lacks self_id, and the top-level extractor reports it through the live
  // level.
  ParseResult live = choosing("live", choosing("suppress-drift", std::move(suppress)));
  auto nested = cli_from_parse_result(live);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "the following required argument was not provided: self_id");
}

TEST(Extract, OptionalAndListFieldsMayBeAbsent) {
  // Only the two required fields are given; the expected record leaves every other member at its
  // default.
  ParseResult alarm;
  alarm.args = {{"self_id", {std::string("a")}}, {"time_spec", {std::string("+1h")}}};
  ParseResult result = choosing("new-alarm", std::move(alarm));
  auto command = commands_from_parse_result(result);
  ASSERT_TRUE(command.has_value()) << command.error().message;
  EXPECT_EQ(*command, Commands(NewAlarm{.self_id = "a", .time_spec = "+1h"}));
}

// ---- the tree and the records agree ----------------------------------------

template <class M>
bool field_fits(const CommandDef& command, const ArgDef& arg) {
  // A field counts as plain, not optional, when the tree marks its argument required or gives it a
  // default.
  const bool plain = arg.required || arg.default_value != nullptr;
  // Positionals and options carry a value; switches and lists are matched by their own forms
  // below.
  const bool value = arg.form == ArgForm::Positional || arg.form == ArgForm::Option;
  using T = ValueType;
  // Each branch pairs one record member type with the argument form and value type it needs; a
  // string member needs a plain text value, its optional form a non-plain one.
  if constexpr (std::is_same_v<M, std::string>) return value && arg.type == T::Text && plain;
  if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return value && arg.type == T::Text && !plain;
  }
  if constexpr (std::is_same_v<M, bool>) return arg.form == ArgForm::Switch && arg.type == T::Flag;
  if constexpr (std::is_same_v<M, std::uint64_t>) return value && arg.type == T::U64 && plain;
  if constexpr (std::is_same_v<M, std::optional<std::uint64_t>>) {
    return value && arg.type == T::U64 && !plain;
  }
  if constexpr (std::is_same_v<M, std::uint32_t>) return value && arg.type == T::U32 && plain;
  if constexpr (std::is_same_v<M, std::optional<std::filesystem::path>>) {
    return value && arg.type == T::Path && !plain;
  }
  if constexpr (std::is_same_v<M, std::vector<std::string>>) {
    return arg.form == ArgForm::List && arg.type == T::Text && !plain;
  }
  (void)command;
  // Any member type not listed above fails the check.
  return false;
}

template <class Variant, std::size_t... I>
void expect_agreement(const CommandDef& parent, std::index_sequence<I...>) {
  // The tree's subcommands are walked in step with the variant's alternatives, so the tree must
  // list them in the variant's count and order.
  ASSERT_EQ(parent.subcommands.size(), sizeof...(I));
  // A templated lambda, so each index K gives a compile-time record type R and its info table.
  const auto check = [&]<std::size_t K>() {
    using R = std::variant_alternative_t<K, Variant>;
    constexpr auto table = info_of<R>;
    const CommandDef& command = parent.subcommands[K];
    SCOPED_TRACE(std::string(command.name));
    EXPECT_EQ(command.name, table.command);
    // Live holds its own variant, so its children are checked recursively against LiveCommands
    // instead of as fields.
    if constexpr (std::is_same_v<R, Live>) {
      expect_agreement<LiveCommands>(command,
                                     std::make_index_sequence<std::variant_size_v<LiveCommands>>{});
      return;
    } else {
      // A command with arguments must carry the record's variant name as its group; one with none
      // has an empty group.
      EXPECT_EQ(command.group, command.args.empty() ? "" : table.variant);
      EXPECT_EQ(command.args.size(), std::tuple_size_v<decltype(table.fields)>);
      std::size_t index = 0;
      // Walks the record's field table in order against the command's arguments, so ids and
      // positions must line up one to one.
      std::apply(
          [&](const auto&... f) {
            (([&] {
               using M = std::remove_reference_t<decltype(R{}.*f.member)>;
               ASSERT_LT(index, command.args.size());
               const ArgDef& arg = command.args[index++];
               EXPECT_EQ(arg.id, f.id);
               EXPECT_TRUE(field_fits<M>(command, arg)) << f.id;
             }()),
             ...);
          },
          table.fields);
    }
  };
  (check.template operator()<I>(), ...);
}

// Starts the agreement check at the top of the built tree; the live level is reached through the
// recursion above.
TEST(Extract, EveryRecordFieldMatchesItsArgumentInTheTree) {
  expect_agreement<Commands>(build_command_tree(),
                             std::make_index_sequence<std::variant_size_v<Commands>>{});
}

}  // namespace
}  // namespace tamsel::cli::test
