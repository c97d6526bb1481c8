/*
 * Drives the wrapper's life: run does the start sequence, hands on any message an earlier wrapper
 * left unfinished, repeats iterate until it returns false, then cleans up. The empty-poll count
 * and the pending retry live in run and pass by reference into each iteration, so both persist
 * across iterations. Every step that reaches outside the process goes through LoopHooks. A message
 * whose turn fails is put in the retry slot by dispatch_in_flight, and its next attempt replaces a
 * poll.
 */
#include "live/wrapper/main_loop.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "common/messaging/soft_stop.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/perches.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/echo_fire.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/message_classes.hpp"
#include "live/wrapper/session_init.hpp"
#include "live/wrapper/stale_drain.hpp"
#include "platform/process.hpp"
#include "platform/stop_signal.hpp"

namespace tamsel::wrapper {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> psyche_perch(const WrapperState& state) {
  auto perch = state.nested_psyche_perch();
  if (!perch) return std::nullopt;
  return *perch;
}

bool ready_file_exists(const WrapperState& state) {
  auto perch = psyche_perch(state);
  std::error_code ec;
  // With the error_code overload, an error from exists reads as no ready file and ends the loop
  // rather than throwing.
  return perch && fs::exists(ready_file_at(*perch), ec);
}

void start_sequence(WrapperState& state) {
  state.log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", state.gen,
                        state.session_name, state.hydrated_from_handoff));
  // A handoff start keeps the session rehydrated from the earlier wrapper; the stale signoffs are
  // drained in both cases.
  if (state.hydrated_from_handoff) {
    state.log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
  } else {
    init_session(state);
  }
  drain_stale_init_signoffs(state);
}

void refresh_if_a_day_old(WrapperState& state) {
  const Instant now = std::chrono::steady_clock::now();
  if (!daily_refresh_due(state.last_fresh_launch, now)) return;
  state.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
  (void)refresh_session(state);
  state.last_fresh_launch = now;
}

void deferred_handoff(WrapperState& state, const LoopHooks& hooks) {
  state.log("poll signaled HANDOFF_DEFER (exit=2) \u2014 running wrapper handoff");
  if (auto target = hooks.successor()) {
    state.log(fmt::format("HANDOFF wrapper (from defer): target={}", target->string()));
    hooks.hand_over(state, *target);
    // Reached only when hand_over returned, which it does only when the successor did not start.
    state.log("HANDOFF wrapper (from defer): spawn failed, continuing as self");
  } else {
    state.log("HANDOFF wrapper (from defer): handoff_available now None \u2014 race? continuing");
  }
}

// A stop signal has come: the loop ends here (logged once).
bool stopping(const WrapperState& state) {
  // Function-static, so the stop is logged once per process, however often this is asked.
  static bool logged = false;
  if (!platform::stop_requested()) return false;
  if (!logged) {
    state.log(fmt::format("{} received, leaving the loop",
                          platform::stop_signal_name(platform::stop_signal())));
    logged = true;
  }
  return true;
}

// How the loop goes on after a message; false leaves it.
bool go_on(const WrapperState& state, AfterMessage after) {
  switch (after) {
    case AfterMessage::NextIteration:
      return true;
    case AfterMessage::LeaveLoop:
      return false;
    case AfterMessage::AfterTurn:
      return ready_file_exists(state);
  }
  return false;
}

// The next attempt of the message whose turn failed, once it is due; no
// poll runs meanwhile, so that nothing else is taken before it.
bool attempt_again(WrapperState& state, const LoopHooks& hooks, std::optional<PendingTurn>& retry) {
  const Instant now = std::chrono::steady_clock::now();
  // The ceiling to whole milliseconds keeps the wait from ending before the due time; with no time
  // left the attempt runs at once.
  if (retry->due > now) {
    hooks.retry_wait(std::chrono::ceil<std::chrono::milliseconds>(retry->due - now));
  }
  if (stopping(state)) return false;
  // The slot is emptied before the dispatch because dispatch_in_flight may fill it again with the
  // next failure of the same message. A turn with failed equal to 1 logs as attempt 2.
  PendingTurn turn = std::move(*retry);
  retry.reset();
  state.log(fmt::format("[RETRY] attempt {} of {} for the message from {}", turn.failed + 1,
                        kTurnAttempts, sender_of(turn.message)));
  return go_on(state, dispatch_in_flight(state, turn.message, retry, turn.failed));
}

// One iteration; false leaves the loop.
bool iterate(WrapperState& state, const LoopHooks& hooks, std::uint32_t& consecutive_empty,
             std::optional<PendingTurn>& retry) {
  if (stopping(state)) return false;
  ++state.iteration;
  state.log(fmt::format("poll iteration {} starting", state.iteration));
  if (check_orphan(state, hooks.orphan_grace)) {
    state.log("orphan confirmed, breaking inner-poll loop");
    return false;
  }
  // Asked again because the orphan check can sit through its grace wait.
  if (stopping(state)) return false;
  fire_echo_commune_if_due(state);
  if (auto target = hooks.successor()) {
    state.log(fmt::format("HANDOFF wrapper: new target={}", target->string()));
    hooks.hand_over(state, *target);
    state.log("HANDOFF wrapper: spawn failed, continuing as self");
  }
  const bool ready = ready_file_exists(state);
  state.log(fmt::format("ready file exists: {}", ready));
  if (!ready) {
    state.log("ready file gone before poll, exiting");
    return false;
  }
  refresh_if_a_day_old(state);
  // A pending retry replaces the poll, but only after the ready-file and daily-refresh steps have
  // run.
  if (retry) return attempt_again(state, hooks, retry);

  std::optional<PollOutcome> polled = hooks.poll(state);
  if (!polled) return false;
  // Empty output while a stop is requested leaves at once instead of being counted as an empty
  // poll.
  if (utf8::trim(polled->output).empty() && stopping(state)) return false;
  // A deferred handoff is attempted whether or not the poll also brought output, and any output is
  // still handled below.
  if (polled->handoff_deferred()) deferred_handoff(state, hooks);

  if (utf8::trim(polled->output).empty()) {
    ++consecutive_empty;
    state.log(fmt::format(
        "poll returned empty stdout (consecutive_empty={}/{}, re-checking ready file and re-arming)",
        consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
    // With the limit of 3, the third empty poll in a row leaves the loop; any poll with output
    // resets the count to zero.
    if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
      state.log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
      return false;
    }
    if (!ready_file_exists(state)) {
      state.log("ready file gone after empty poll, exiting");
      return false;
    }
    return true;
  }
  consecutive_empty = 0;
  state.log(fmt::format("poll returned {} bytes", polled->output.size()));

  return go_on(state, dispatch_in_flight(state, polled->output, retry));
}

}  // namespace

// Strict: exactly 86400 seconds after last is not yet due.
bool daily_refresh_due(Instant last, Instant now) { return now - last > kDailyRefresh; }

void run(WrapperState& state, const LoopHooks& hooks) {
  start_sequence(state);
  std::uint32_t consecutive_empty = 0;
  std::optional<PendingTurn> retry;
  // A stop already requested, or a false from handing on the earlier wrapper's message, skips the
  // loop but not cleanup.
  if (!stopping(state) && hand_on_in_flight(state, retry)) {
    while (iterate(state, hooks, consecutive_empty, retry)) {
    }
  }
  cleanup(state);
}

void cleanup(const WrapperState& state) {
  if (auto perch = psyche_perch(state)) soft_stop_perch(*perch);
  auto pid_file = psyche_wrapper_pid_file(state.self_id);
  // Only a pid file naming this process is removed, so one a successor has already written
  // survives; removal errors are ignored.
  if (pid_file && read_pid_file(*pid_file) == platform::current_pid()) {
    std::error_code ignored;
    fs::remove(*pid_file, ignored);
  }
}

}  // namespace tamsel::wrapper
