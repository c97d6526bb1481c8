// Command lines that are refused, by the kind and text of their failure, and
// the common shape of every refusal as printed.

#include <gtest/gtest.h>

#include "parse_helpers.hpp"

namespace tamsel::cli::test {
namespace {

// One command line that must be refused, with the error kind it must give and a fragment its
// printed text must contain.
struct Refused {
  Words words;
  ErrorKind kind;
  std::string text;  // contained in the printed failure
};

// Checks each refusal four ways: its kind, a text fragment, the shared "error: " opening and
// closing line, and that it does not count as success.
void expect_refusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(joined(c.words));
    auto cli = parse(c.words);
    // An unexpected success is reported with the record it produced. The case is then skipped,
    // because cli.error() holds nothing to check.
    if (cli) {
      ADD_FAILURE() << "parsed as " << describe(*cli);
      continue;
    }
    // The rendered error is attached here, so a wrong kind still shows the message that came with
    // it.
    EXPECT_EQ(cli.error().kind, c.kind) << render(cli.error());
    const std::string printed = render(cli.error());
    EXPECT_NE(printed.find(c.text), std::string::npos) << printed;
    // Every refusal has the same frame, whatever its kind: it starts with "error: " and ends with
    // the help hint and a newline.
    EXPECT_TRUE(printed.starts_with("error: ")) << printed;
    EXPECT_TRUE(printed.ends_with("For more information, try '--help'.\n")) << printed;
    // None of these refusals may report success.
    EXPECT_FALSE(is_success(cli.error()));
  }
}

using K = ErrorKind;

// A close misspelling gets a tip naming the real name, but a prefix such as "lis" or "--verb" gets
// none, and names are case-sensitive. "--all", "--version" and "-V" are not accepted where these
// cases put them. Plain signoff has no "-m". A "--" before a subcommand name is refused, both at
// the top and after live.
TEST(Refuse, UnknownNamesWithSuggestions) {
  expect_refusals({
      {{"lsit"}, K::InvalidSubcommand, "tip: a similar subcommand exists: 'list'"},
      {{"sned", "tarvik"}, K::InvalidSubcommand, "a similar subcommand exists: 'send'"},
      {{"live", "timed-pulse", "test-id", "+1h", "body"},
       K::InvalidSubcommand,
       "unrecognized subcommand 'timed-pulse'"},
      {{"live", "strat", "x"}, K::InvalidSubcommand, "a similar subcommand exists: 'start'"},
      {{"lis"}, K::InvalidSubcommand, "unrecognized subcommand 'lis'"},  // no prefix matching
      {{"Send", "x"}, K::InvalidSubcommand, "unrecognized subcommand 'Send'"},
      {{"list", "--verbos"}, K::UnknownArgument, "tip: a similar argument exists: '--verbose'"},
      {{"list", "--verb"}, K::UnknownArgument, "unexpected argument '--verb' found"},
      {{"poll", "x", "--session_id", "s"}, K::UnknownArgument, "'--session-id'"},
      {{"--hepl"}, K::UnknownArgument, "a similar argument exists: '--help'"},
      {{"--all"}, K::UnknownArgument, "unexpected argument '--all' found"},
      {{"list", "--version"}, K::UnknownArgument, "unexpected argument '--version' found"},
      {{"list", "-V"}, K::UnknownArgument, "unexpected argument '-V' found"},
      {{"signoff", "pemrose", "-m", "tarvik"},
       K::UnknownArgument,
       "unexpected argument '-m' found"},
      {{"live", "amend-signoff", "pemrose", "--here"},
       K::UnknownArgument,
       "tip: to pass '--here' as a value, use '-- --here'"},
      {{"--"}, K::UnknownArgument, "unexpected argument '--' found"},
      {{"live", "--", "start"}, K::UnknownArgument, "unexpected argument '--' found"},
      {{"help", "nosuch"}, K::InvalidSubcommand, "unrecognized subcommand 'nosuch'"},
      {{"help", "list", "extra"}, K::UnknownArgument, "unexpected argument 'extra' found"},
  });
}

// Required positionals are listed one per line in their declared order, e.g. both "<SELF_ID>" and
// "<TIME_SPEC>" for a bare new-alarm. A required option shows with its value name, as "--agent
// <AGENT>". A trailing "--" supplies nothing. The usage shown is that of the innermost command.
TEST(Refuse, MissingArguments) {
  expect_refusals({
      {{"setup"},
       K::MissingRequiredArgument,
       "the following required arguments were not provided:\n  <ID>"},
      {{"poll"}, K::MissingRequiredArgument, "<ID>"},
      {{"send"}, K::MissingRequiredArgument, "<TARGET>"},
      {{
           "ring",
           "--",
       },
       K::MissingRequiredArgument,
       "<TARGET>"},
      {{"version-remind"}, K::MissingRequiredArgument, "<OLD>"},
      {{"signoff"}, K::MissingRequiredArgument, "<ID>"},
      {{"stash"}, K::MissingRequiredArgument, "<ID>"},
      {{"reply"}, K::MissingRequiredArgument, "<SENDER>"},
      {{"sync-pull-async"}, K::MissingRequiredArgument, "--agent <AGENT>"},
      {{"new-alarm", "test-id"}, K::MissingRequiredArgument, "\n  <TIME_SPEC>\n"},
      {{"new-alarm"}, K::MissingRequiredArgument, "\n  <SELF_ID>\n  <TIME_SPEC>\n"},
      {{"_echo-commune", "--force", "uuid", "self"}, K::MissingRequiredArgument, "<PSYCHE_ID>"},
      {{"live", "start"}, K::MissingRequiredArgument, "<ID>"},
      {{"live", "boot-spine"}, K::MissingRequiredArgument, "<ID>"},
      {{"live", "fork", "pemrose"}, K::MissingRequiredArgument, "<NEW_ID>"},
      {{"live", "pulse-wait"}, K::MissingRequiredArgument, "<SECONDS>"},
      {{"live", "suppress-drift", "pemrose"}, K::MissingRequiredArgument, "<PROJECT>"},
      {{"live", "amend-signoff"}, K::MissingRequiredArgument, "<SELF_ID>"},
      // A missing argument renders with the usage of its own command.
      {{"live", "fork", "a"},
       K::MissingRequiredArgument,
       "Usage: tamsel live fork <SRC> <NEW_ID> [--period <PERIOD>] [--pulse-psyche]"},
  });
}

// Surplus words are UnknownArgument, and the text names the first word past what the command
// takes, e.g. 'b' for "list-working a b". A "--" does not make extra words acceptable.
// sync-pull-async takes its agent only through "--agent".
TEST(Refuse, ExtraWords) {
  expect_refusals({
      {{"send", "tarvik", "pemrose", "extra"},
       K::UnknownArgument,
       "unexpected argument 'extra' found"},
      {{"whoami", "pemrose"}, K::UnknownArgument, "'pemrose'"},
      {{"wbt-setup", "pemrose"}, K::UnknownArgument, "'pemrose'"},
      {{"session-resume", "pemrose"}, K::UnknownArgument, "'pemrose'"},
      {{"plugin-session-start", "x"}, K::UnknownArgument, "'x'"},
      {{"hook-idle", "test-id"}, K::UnknownArgument, "'test-id'"},
      {{"hook-prompt", "--", "x"}, K::UnknownArgument, "'x'"},
      {{"list-working", "a", "b"}, K::UnknownArgument, "'b'"},
      {{"sync-pull-async", "pemrose"}, K::UnknownArgument, "'pemrose'"},
      {{"live", "commune", "pemrose", "tarvik"}, K::UnknownArgument, "'tarvik'"},
      {{"live", "list-psyches", "x"}, K::UnknownArgument, "'x'"},
      {{"_echo-commune", "u", "s", "p", "q"}, K::UnknownArgument, "'q'"},
      {{"_psyche-wrapper", "a", "1", "1", "s", "0", "more"}, K::UnknownArgument, "'more'"},
  });
}

// A conflict names the later argument first: "--all --offline" gives "'--offline' cannot be used
// with '--all'". A repeat is refused even across spellings ("--timeout 1 --timeout=2", "-m a
// --message b"), and the long form is the one named. A switch given "=value" is UnexpectedValue. A
// value in the next word instead becomes a surplus word.
TEST(Refuse, RepeatsConflictsAndSwitchValues) {
  expect_refusals({
      {{"list", "--all", "--offline"},
       K::ArgumentConflict,
       "the argument '--offline' cannot be used with '--all'"},
      {{"list", "--offline", "--all"},
       K::ArgumentConflict,
       "the argument '--all' cannot be used with '--offline'"},
      {{"live", "list", "--all", "--offline"}, K::ArgumentConflict, "cannot be used with"},
      {{"live", "list", "--offline", "--verbose", "--all"},
       K::ArgumentConflict,
       "cannot be used with"},
      {{"list", "--verbose", "--verbose"},
       K::ArgumentRepeated,
       "the argument '--verbose' cannot be used multiple times"},
      {{"psyche-sync-setup", "--disable", "--disable"}, K::ArgumentRepeated, "'--disable'"},
      {{"live", "start", "x", "--pulse-psyche", "--pulse-psyche"},
       K::ArgumentRepeated,
       "'--pulse-psyche'"},
      {{"poll", "x", "--timeout", "1", "--timeout=2"},
       K::ArgumentRepeated,
       "'--timeout <TIMEOUT>' cannot be used multiple times"},
      {{"live", "signoff", "x", "-m", "a", "--message", "b"},
       K::ArgumentRepeated,
       "'--message <MESSAGE>'"},
      {{"psyche-sync-setup", "--disable=yes"},
       K::UnexpectedValue,
       "unexpected value 'yes' for '--disable' found"},
      {{"doctor", "--fix=1"}, K::UnexpectedValue, "'--fix'"},
      {{"_echo-commune", "--force=true", "u", "s", "p"}, K::UnexpectedValue, "'--force'"},
      {{"doctor", "--fix", "1"}, K::UnknownArgument, "unexpected argument '1' found"},
  });
}

// An option with no word after it, or followed by an option-looking word, has no value. For a word
// like "-bye", the tip suggests attaching it with '='.
TEST(Refuse, OptionsWithoutValues) {
  expect_refusals({
      {{"poll", "x", "--timeout"},
       K::NoValue,
       "a value is required for '--timeout <TIMEOUT>' but none was supplied"},
      {{"new-alarm", "a", "+1h", "--message-file"}, K::NoValue, "'--message-file <MESSAGE_FILE>'"},
      {{"live", "start", "x", "--period"}, K::NoValue, "'--period <PERIOD>'"},
      {{"send", "x", "--reply-to", "--deferred"}, K::NoValue, "'--reply-to <REPLY_TO>'"},
      {{"live", "signoff", "x", "-m"}, K::NoValue, "'--message <MESSAGE>'"},
      {{"live", "signoff", "x", "-m", "-bye"}, K::NoValue, "use '--message=-bye'"},
  });
}

// Numbers are plain decimal digits only. A sign, spaces, an empty value or hex are all invalid. A
// value past the type's maximum, or a negative one given to an option, gets "out of range" before
// the range text. A positional starting with '-' is read as an unknown option instead, unless it
// comes after "--".
TEST(Refuse, NumbersOutsideTheirType) {
  // The range texts each numeric type's refusal must contain, for 64-bit and 32-bit unsigned
  // fields.
  const std::string u64 = "expected a whole number from 0 to 18446744073709551615";
  const std::string u32 = "expected a whole number from 0 to 4294967295";
  expect_refusals({
      {{"poll", "x", "--timeout", "abc"},
       K::InvalidValue,
       "invalid value 'abc' for '--timeout <TIMEOUT>': " + u64},
      {{"poll", "x", "--timeout", "99999999999999999999999"}, K::InvalidValue, u64},
      {{"poll", "x", "--timeout", "+5"}, K::InvalidValue, "'+5'"},
      {{"poll", "x", "--timeout", " 5"}, K::InvalidValue, "' 5'"},
      {{"poll", "x", "--timeout", "5 "}, K::InvalidValue, "'5 '"},
      {{"poll", "x", "--timeout="}, K::InvalidValue, "''"},
      {{"poll", "x", "--pulse-interval", "0x10"}, K::InvalidValue, "'--pulse-interval"},
      {{"poll", "x", "--timeout", "-5"},
       K::InvalidValue,
       "invalid value '-5' for '--timeout <TIMEOUT>': out of range, " + u64},
      {{"poll", "x", "listen", "--timeout", "-5"}, K::InvalidValue, "'-5'"},
      {{"poll", "x", "--timeout", "18446744073709551616"}, K::InvalidValue, "out of range, " + u64},
      {{"live", "start", "x", "--period", "-1"}, K::InvalidValue, "'-1' for '--period <PERIOD>'"},
      {{"live", "start", "x", "--period", "18446744073709551616"},
       K::InvalidValue,
       "'--period <PERIOD>'"},
      {{"live", "fork", "a", "b", "--period", "abc"}, K::InvalidValue, "'abc'"},
      {{"live", "pulse-wait", "18446744073709551616"},
       K::InvalidValue,
       "invalid value '18446744073709551616' for '<SECONDS>'"},
      {{"live", "pulse-wait", "1.5"}, K::InvalidValue, "'1.5'"},
      {{"live", "pulse-wait", "-1"}, K::UnknownArgument, "unexpected argument '-1' found"},
      {{"live", "pulse-wait", "--", "-1"}, K::InvalidValue, "'-1'"},
      {{"_psyche-wrapper", "a", "1200", "4294967296", "s"},
       K::InvalidValue,
       "for '<GEN>': out of range, " + u32},
      {{"_psyche-wrapper", "a", "abc", "1", "s"}, K::InvalidValue, "for '<PERIOD>'"},
      {{"_psyche-wrapper", "a", "-1", "1", "s"}, K::UnknownArgument, "'-1'"},
  });
}

// A number never begins with `-`, so no tip may suggest passing one that does
// as a value: following it would only fail again.
TEST(Refuse, NegativeNumbersGetNoTipToPassThemAsValues) {
  // Covers option values and positionals alike, both 64-bit and 32-bit fields. That includes the
  // cases refused as unknown arguments rather than invalid values.
  for (const Words& words : {Words{"poll", "x", "--timeout", "-5"},
                             Words{"live", "start", "x", "--period", "-1"},
                             Words{"live", "pulse-wait", "-1"},
                             Words{"_psyche-wrapper", "a", "-1", "1", "s"}}) {
    SCOPED_TRACE(joined(words));
    auto cli = parse(words);
    // Stops this test if the line parses, since error() below would have nothing to read.
    ASSERT_FALSE(cli.has_value());
    // No tip of any kind may appear, not just the '=' or "--" tips.
    EXPECT_EQ(render(cli.error()).find("tip:"), std::string::npos) << render(cli.error());
  }
}

// Invalid UTF-8 is refused wherever it appears: in a positional, an option value, a message word,
// an attached value, a subcommand name or an option name. The message-file path accepted in the
// parse tests is the exception shown.
TEST(Refuse, TextThatIsNotUtf8) {
  const std::string text = "invalid UTF-8 was detected in one or more arguments";
  expect_refusals({
      {{"send", "tar\xffvik"}, K::InvalidUtf8, text},
      {{"poll", "x", "--parent", "\xc3\x28"}, K::InvalidUtf8, text},
      {{"new-alarm", "a", "+1h", "ok", "\xed\xa0\x80"}, K::InvalidUtf8, text},  // a surrogate
      {{"sync-pull-async", "--agent=\xc0\xaf"}, K::InvalidUtf8, text},          // overlong
      {{"l\xffst"}, K::InvalidUtf8, text},
      {{"list", "--\xff"}, K::InvalidUtf8, text},
  });
}

// The empty line and a bare "live" fail with DisplayHelpOnEmpty. They are checked apart from
// expect_refusals, by their usage line and command list.
TEST(Refuse, BareCommandsAnswerWithTheirHelpAsAFailure) {
  for (const Words& words : {Words{}, Words{"live"}}) {
    SCOPED_TRACE(joined(words));
    auto cli = parse(words);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().kind, K::DisplayHelpOnEmpty);
    EXPECT_FALSE(is_success(cli.error()));
    const std::string printed = render(cli.error());
    // joined of no words is "tamsel", so this looks for "Usage: tamsel " and "Usage: tamsel live
    // ". The trailing space stops a longer command name from matching.
    EXPECT_TRUE(printed.find("Usage: " + joined(words) + " ") != std::string::npos) << printed;
    EXPECT_NE(printed.find("\nCommands:\n"), std::string::npos) << printed;
  }
}

}  // namespace
}  // namespace tamsel::cli::test
