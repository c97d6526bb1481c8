#pragma once
// A message whose turn failed is not lost. A `claude` run that ends with a
// non-zero exit and no answer (an API error, a rate limit, the network, a
// crash, a kill) has answered nobody, though the sender was told the
// message arrived: the message stays kept in the psyche's perch and its
// turn runs again, at most kTurnAttempts times in all. Meanwhile the
// wrapper takes no other message (its inner poll would take the next one
// in), so later messages wait behind it in order; the rest of each
// iteration (the orphan check, the cadence gate, the handoff, the ready
// file) goes on. After the last failed attempt the message is dropped, with
// one log line and one notice to the Self that names its sender and the
// cause, so that nobody takes it for answered. A turn that failed but gave
// an answer (markers that went out) is an answer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/claude.hpp"
#include "live/wrapper/launch_time.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// Attempts of one message's turn, the first included.
inline constexpr std::uint32_t kTurnAttempts = 3;
// The wait before the second attempt, and before the third.
inline constexpr std::chrono::seconds kFirstRetryDelay{10};
inline constexpr std::chrono::seconds kSecondRetryDelay{30};
// Milliseconds that replace both waits (a short one for tests).
inline constexpr std::string_view kRetryDelayEnv = "VMR_WRAPPER_RETRY_DELAY_MS";

// Why a turn failed: the run's exit code and the first line of its
// standard error (or of its output, where the client put it), or why the
// run was not tried at all.
struct TurnFailure {
  std::int32_t exit_code = -1;
  std::string stderr_line;
  std::string not_tried;
  friend bool operator==(const TurnFailure&, const TurnFailure&) = default;
};

// The failure of `turn`: a non-zero exit whose output holds no marker, so
// that it answered nobody. Claude Code prints an API error, a rate limit or
// a refusal on its output and exits 1, so such text is no answer; the cause
// is the first line of its standard error, else of that text. None for a
// turn whose markers went out, whatever the exit code, and for a run that
// ended well.
std::optional<TurnFailure> failure_of(const TurnResult& turn);

// A message whose turn failed, waiting for its next attempt.
struct PendingTurn {
  std::string message;
  std::uint32_t failed = 0;  // its attempts that failed so far
  TurnFailure last;
  Instant due;  // when the next attempt may run
};

// The wait after the `failed`-th failed attempt: kFirstRetryDelay after the
// first, kSecondRetryDelay after any later one, or what kRetryDelayEnv
// says when it holds a number of milliseconds.
std::chrono::milliseconds retry_delay(std::uint32_t failed);

// Sleeps `delay`, less when a stop signal comes.
void wait_before_retry(std::chrono::milliseconds delay);

// How the sender of `message` is named in the log and the notice: its id
// from the event line, "a sender whose id is not valid", or "no sender".
std::string sender_of(std::string_view message);

// "exit code <n>: <stderr line>", or "exit code <n>, nothing on stderr"
// ("exit code -1: claude could not be run" for a run that did not start);
// for a run that was not tried, why not.
std::string cause_of(const TurnFailure& failure);

// The notice to the Self of a message dropped after `attempts` failed
// attempts.
std::string dropped_notice(std::string_view message, std::uint32_t attempts,
                           const TurnFailure& last);

// Logs that the failed attempt `failed` of `message` will be followed by
// another after retry_delay, and gives the pending turn.
PendingTurn schedule_retry(const WrapperState& state, std::string_view message,
                           std::uint32_t failed, TurnFailure last);

// After the last failed attempt: one log line and the notice to the Self,
// from the psyche.
void drop_failed_turn(const WrapperState& state, std::string_view message, std::uint32_t attempts,
                      const TurnFailure& last);

}  // namespace tamsel::wrapper
