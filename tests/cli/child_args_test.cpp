// The command lines the program builds for its own children: their exact
// words, and that the child's parse gives back what the parent meant.

#include "cli/child_args.hpp"

#include <gtest/gtest.h>

#include "parse_helpers.hpp"

namespace tamsel::cli::test {
namespace {

// Parses the words as the child would and returns its command record. On a parse failure or a
// missing command it records a test failure and falls back to Whoami, so the caller's comparison
// still has a value to check.
Commands parsed(const Words& words) {
  auto cli = parse(words);
  if (!cli) {
    ADD_FAILURE() << joined(words) << "\n" << render(cli.error());
    return Whoami{};
  }
  EXPECT_TRUE(cli->command.has_value());
  return cli->command.value_or(Whoami{});
}

TEST(ChildArgs, ListenerHandOff) {
  const Poll base{.id = "pemrose", .mode = "listen", .timeout = 500};
  // Each copy differs from base in one flag, so each expected word list shows what that flag alone
  // adds.
  Poll psyche = base, live = base, both = base, setup = base;
  psyche.psyche = true;
  live.live = true;
  both.psyche = both.live = true;
  setup.setup = true;
  EXPECT_EQ(poll_handoff_args(base), (Words{"poll", "pemrose", "listen"}));
  EXPECT_EQ(poll_handoff_args(psyche), (Words{"poll", "pemrose", "listen", "--psyche"}));
  EXPECT_EQ(poll_handoff_args(live), (Words{"poll", "pemrose", "listen", "--live"}));
  // With both flags set, only --psyche is passed on, so the parse below gives back the psyche-only
  // record, not both.
  EXPECT_EQ(poll_handoff_args(both), (Words{"poll", "pemrose", "listen", "--psyche"}));
  EXPECT_EQ(poll_handoff_args(setup), (Words{"poll", "pemrose", "listen"}));  // never --setup
  EXPECT_EQ(parsed(poll_handoff_args(both)), Commands(psyche));
  EXPECT_EQ(parsed(poll_handoff_args(live)), Commands(live));
}

TEST(ChildArgs, PsycheWrapperInnerPoll) {
  const Words words = psyche_poll_args("t-psyche", "t", 1200);
  // The interval goes out as a decimal word after --pulse-interval, and the child is told --once.
  EXPECT_EQ(words, (Words{"poll", "t-psyche", "listen", "--psyche", "--parent", "t",
                          "--pulse-interval", "1200", "--once"}));
  // Timeout is not among the words, yet the parse yields 500, the parser's own default for it.
  EXPECT_EQ(parsed(words), Commands(Poll{.id = "t-psyche",
                                         .mode = "listen",
                                         .psyche = true,
                                         .timeout = 500,
                                         .pulse_interval = 1200,
                                         .parent = "t",
                                         .once = true}));
  // An interval of 0 drops --pulse-interval and its value entirely; the other words keep their
  // order.
  EXPECT_EQ(psyche_poll_args("t-psyche", "t", 0),
            (Words{"poll", "t-psyche", "listen", "--psyche", "--parent", "t", "--once"}));
}

TEST(ChildArgs, LoopCommands) {
  const Words wrapper = psyche_wrapper_args("test-id", 1200, 3, "t-psyche-0-00-00", true);
  // The wrapper takes every value positionally in a fixed order, with the final bool written as
  // "1" or "0".
  EXPECT_EQ(wrapper, (Words{"_psyche-wrapper", "test-id", "1200", "3", "t-psyche-0-00-00", "1"}));
  // The parsed record keeps that last slot as the text "1", not as a bool.
  EXPECT_EQ(parsed(wrapper), Commands(PsycheWrapper{.self_id = "test-id",
                                                    .period = 1200,
                                                    .gen = 3,
                                                    .session_name = "t-psyche-0-00-00",
                                                    .pulse_psyche = "1"}));
  // Period and gen at the largest 64-bit and 32-bit values still print and parse back exactly, and
  // false yields "0".
  EXPECT_EQ(psyche_wrapper_args("a", 18446744073709551615u, 4294967295u, "s", false).back(), "0");
  EXPECT_EQ(parsed(psyche_wrapper_args("a", 18446744073709551615u, 4294967295u, "s", false)),
            Commands(PsycheWrapper{.self_id = "a",
                                   .period = 18446744073709551615u,
                                   .gen = 4294967295u,
                                   .session_name = "s",
                                   .pulse_psyche = "0"}));

  // Spine and touch wrappers take the same two ids in the same order; only the command word
  // differs.
  EXPECT_EQ(spine_wrapper_args("x-spine", "x-touch"),
            (Words{"_spine-wrapper", "x-spine", "x-touch"}));
  EXPECT_EQ(touch_wrapper_args("x-spine", "x-touch"),
            (Words{"_touch-wrapper", "x-spine", "x-touch"}));
  EXPECT_EQ(parsed(spine_wrapper_args("x-spine", "x-touch")),
            Commands(SpineWrapper{.spine_id = "x-spine", .touch_id = "x-touch"}));
  EXPECT_EQ(parsed(touch_wrapper_args("x-spine", "x-touch")),
            Commands(TouchWrapper{.spine_id = "x-spine", .touch_id = "x-touch"}));
}

TEST(ChildArgs, EchoCommuneFires) {
  const EchoCommune cadence{.session_uuid = "uuid", .self_id = "t", .psyche_id = "t-psyche"};
  EchoCommune forced = cadence, forwarded = cadence;
  forced.force = true;
  forwarded.force = forwarded.forward_to_self = true;
  // Unset flags are left out, and any set flags come before the three positional ids.
  EXPECT_EQ(echo_commune_args(cadence), (Words{"_echo-commune", "uuid", "t", "t-psyche"}));
  EXPECT_EQ(echo_commune_args(forced),
            (Words{"_echo-commune", "--force", "uuid", "t", "t-psyche"}));
  EXPECT_EQ(echo_commune_args(forwarded),
            (Words{"_echo-commune", "--force", "--forward-to-self", "uuid", "t", "t-psyche"}));
  // Round trip for all three: each parses back into an equal record.
  for (const EchoCommune& fire : {cadence, forced, forwarded}) {
    EXPECT_EQ(parsed(echo_commune_args(fire)), Commands(fire));
  }
}

// An agent id may begin with `-`; the child must still read it as the id.
TEST(ChildArgs, IdsThatLookLikeOptionsKeepTheirPlace) {
  Poll running{.id = "--help", .mode = "listen", .live = true, .timeout = 500};
  // An id starting with a dash brings in the -- separator, and the flag moves before it so
  // everything after reads as positional; compare the plain order poll, id, mode, --live above.
  EXPECT_EQ(poll_handoff_args(running), (Words{"poll", "--live", "--", "--help", "listen"}));
  EXPECT_EQ(parsed(poll_handoff_args(running)), Commands(running));

  // A leading dash in the id or in the --parent value still parses back unchanged.
  EXPECT_EQ(parsed(psyche_poll_args("-x-psyche", "-x", 5)), Commands(Poll{.id = "-x-psyche",
                                                                          .mode = "listen",
                                                                          .psyche = true,
                                                                          .timeout = 500,
                                                                          .pulse_interval = 5,
                                                                          .parent = "-x",
                                                                          .once = true}));
  // A parent that itself looks like an option is still read as the value of --parent.
  EXPECT_EQ(parsed(psyche_poll_args("ok-psyche", "--all", 0)), Commands(Poll{.id = "ok-psyche",
                                                                             .mode = "listen",
                                                                             .psyche = true,
                                                                             .timeout = 500,
                                                                             .parent = "--all",
                                                                             .once = true}));
  // A session name of -- is kept as a positional value, not taken as the separator.
  EXPECT_EQ(
      parsed(psyche_wrapper_args("-V", 1, 1, "--", true)),
      Commands(PsycheWrapper{
          .self_id = "-V", .period = 1, .gen = 1, .session_name = "--", .pulse_psyche = "1"}));
  EXPECT_EQ(parsed(spine_wrapper_args("-h-spine", "-h-touch")),
            Commands(SpineWrapper{.spine_id = "-h-spine", .touch_id = "-h-touch"}));
  // Every positional here looks like an option, one spelled exactly as the --force flag, while
  // force is set so the real flag must precede them.
  const EchoCommune odd{
      .force = true, .session_uuid = "-u", .self_id = "-", .psyche_id = "--force"};
  EXPECT_EQ(parsed(echo_commune_args(odd)), Commands(odd));
}

}  // namespace
}  // namespace tamsel::cli::test
