/*
 * Tests how a turn's result is judged failed and how the cause is worded. A turn with exit code 0
 * never fails. A non-zero exit fails only when the turn gave no real answer. The failure keeps the
 * exit code, a cause taken from stderr or from the answer, and an optional reason of its own.
 */
#include "live/wrapper/turn_retry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tamsel::wrapper {
namespace {

// Which turns failed, and the cause each names. Claude Code prints its own
// failure on its output and exits 1: that text answers nobody.
TEST(TurnRetry, AFailedTurnIsANonZeroExitThatAnsweredNobody) {
  struct Case {
    TurnResult turn;
    std::optional<TurnFailure> failure;
  };
  // A missing or blank answer, or one that begins "API Error", is no answer. The cause is stderr
  // when that is non-empty, else the first line of the answer. An answer such as
  // "[REPLY]done[/REPLY]" with exit 1 is no failure, even with text on stderr.
  const Case cases[] = {
      {{"answer", 0, ""}, std::nullopt},
      {{std::nullopt, 0, ""}, std::nullopt},
      {{"[REPLY]done[/REPLY]", 1, "warning"}, std::nullopt},
      {{std::nullopt, 1, "API Error: 529 overloaded"}, TurnFailure{1, "API Error: 529 overloaded"}},
      {{"API Error: 429 rate limited\nretry later", 1, ""},
       TurnFailure{1, "API Error: 429 rate limited"}},
      {{"API Error: 500", 1, "from stderr"}, TurnFailure{1, "from stderr"}},
      {{"  \n", 137, ""}, TurnFailure{137, ""}},
      {{std::nullopt, -1, ""}, TurnFailure{-1, ""}},
      {{std::nullopt, -1, "", "no session"}, TurnFailure{-1, "", "no session"}},
  };
  // A failing case prints the answer (or "(none)") and the exit code.
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.turn), c.failure)
        << "answer=" << c.turn.answer.value_or("(none)") << " exit=" << c.turn.exit_code;
  }
}

// The wording depends on what the failure holds. Text on stderr follows the exit code after a
// colon. Exit -1 means the program could not be run. An empty stderr is named as such. A
// no-session reason replaces the exit code in the wording.
TEST(TurnRetry, TheCauseNamesWhatHappened) {
  const struct {
    TurnFailure failure;
    std::string cause;
  } cases[] = {
      {{1, "API Error: 529 overloaded"}, "exit code 1: API Error: 529 overloaded"},
      {{137, ""}, "exit code 137, nothing on stderr"},
      {{-1, ""}, "exit code -1: claude could not be run"},
      {{-1, "", std::string(kNoSessionCause)},
       "the psyche has no session id (init_session gave none), so no turn was resumed"},
  };
  for (const auto& c : cases) EXPECT_EQ(cause_of(c.failure), c.cause) << c.cause;
}

}  // namespace
}  // namespace tamsel::wrapper
