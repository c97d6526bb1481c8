/*
 * Decides whether a finished claude turn counts as failed, and turns each failure into a logged
 * retry or a final drop. failure_of yields a TurnFailure, which schedule_retry logs and packs into
 * a PendingTurn due after retry_delay; once the caller runs out of attempts, drop_failed_turn logs
 * and delivers a notice instead. sender_of and cause_of give the wording shared by the log lines
 * and the notice.
 */
#include "live/wrapper/turn_retry.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/env.hpp"
#include "base/utf8.hpp"
#include "common/messaging/deliver.hpp"
#include "common/messaging/event.hpp"
#include "common/perch/agent_id.hpp"
#include "live/wrapper/markers.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel::wrapper {

std::optional<TurnFailure> failure_of(const TurnResult& turn) {
  // A clean exit is never a failure, whatever its output held.
  if (turn.exit_code == 0) return std::nullopt;
  // Markers parsed from the answer mean something went out, so a non-zero exit with markers still
  // counts as answered.
  if (turn.answer && !parse_markers(*turn.answer).empty()) return std::nullopt;
  // Claude Code prints its own failure ("API Error: ...") on its output.
  std::string cause = turn.stderr_line;
  // The stderr line wins; the head of the answer is used only when stderr gave nothing.
  if (cause.empty() && turn.answer) cause = stderr_head(*turn.answer);
  return TurnFailure{turn.exit_code, std::move(cause), turn.not_tried};
}

std::chrono::milliseconds retry_delay(std::uint32_t failed) {
  // The override must be digits only and in range: "250" gives 250 ms for every attempt, while
  // "250ms" or an overflowing number fails the full-length from_chars check and falls through to
  // the fixed waits.
  if (auto set = usable_env(std::string(kRetryDelayEnv).c_str())) {
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(set->data(), set->data() + set->size(), ms);
    if (ec == std::errc{} && end == set->data() + set->size()) return std::chrono::milliseconds(ms);
  }
  // A failed count of 0 or 1 gives kFirstRetryDelay (10 s); 2 and above give kSecondRetryDelay (30
  // s).
  return failed <= 1 ? kFirstRetryDelay : kSecondRetryDelay;
}

void wait_before_retry(std::chrono::milliseconds delay) {
  (void)platform::sleep_unless_stopped(delay);
}

std::string sender_of(std::string_view message) {
  const std::optional<std::string> from = parse_event_from_attr(message);
  if (!from) return "no sender";
  if (!AgentId::parse(*from)) return "a sender whose id is not valid";
  return *from;
}

std::string cause_of(const TurnFailure& failure) {
  // A not-tried reason replaces the exit-code text entirely.
  if (!failure.not_tried.empty()) return failure.not_tried;
  if (failure.exit_code == -1 && failure.stderr_line.empty()) {
    return "exit code -1: claude could not be run";
  }
  if (failure.stderr_line.empty()) {
    return fmt::format("exit code {}, nothing on stderr", failure.exit_code);
  }
  return fmt::format("exit code {}: {}", failure.exit_code, failure.stderr_line);
}

std::string dropped_notice(std::string_view message, std::uint32_t attempts,
                           const TurnFailure& last) {
  return fmt::format(
      "[TURN FAILED] The psyche did not answer a message from {}: its claude turn failed {} "
      "times ({}), and the message is dropped unanswered. It has to be sent again to be "
      "answered.",
      sender_of(message), attempts, cause_of(last));
}

PendingTurn schedule_retry(const WrapperState& state, std::string_view message,
                           std::uint32_t failed, TurnFailure last) {
  const std::chrono::milliseconds delay = retry_delay(failed);
  // With failed = 1 and no override, this logs attempt 2 of 3 in 10000 ms.
  state.log(
      fmt::format("[RETRY] the turn for the message from {} failed ({}); attempt {} of {} in "
                  "{} ms, no other message taken meanwhile",
                  sender_of(message), cause_of(last), failed + 1, kTurnAttempts, delay.count()));
  return PendingTurn{std::string(message), failed, std::move(last),
                     std::chrono::steady_clock::now() + delay};
}

void drop_failed_turn(const WrapperState& state, std::string_view message, std::uint32_t attempts,
                      const TurnFailure& last) {
  state.log(
      fmt::format("[RETRY] dropped the message from {} unanswered after {} failed attempts "
                  "({}); the Self is told",
                  sender_of(message), attempts, cause_of(last)));
  deliver_body(state.self_id, state.psyche_id, dropped_notice(message, attempts, last));
}

}  // namespace tamsel::wrapper
