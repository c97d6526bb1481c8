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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_of(c.turn), c.failure)
        << "answer=" << c.turn.answer.value_or("(none)") << " exit=" << c.turn.exit_code;
  }
}

}  // namespace
}  // namespace tamsel::wrapper
