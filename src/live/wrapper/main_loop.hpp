#pragma once
// The psyche wrapper from its start to its end. After the start sequence
// (a fresh Claude session at a cold start, none at a handoff start, then the
// stale signoffs dropped, and the message an earlier wrapper took and did
// not see through handled first) each iteration checks, in order, that the Self
// still exists, gives the echo-commune cadence its chance, hands over to a
// newer installed executable, checks the psyche's ready file, refreshes the
// session once a day, and waits for one message in a `poll` child, which it
// then dispatches; while a message whose turn failed waits for its next
// attempt, that attempt takes the poll's place. A stop signal (SIGTERM,
// SIGINT, SIGHUP) ends the child being waited for and then the loop. When
// the loop ends the psyche's perch is soft-stopped.
// Every step is logged with the texts the wrapper log is read by.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/claude/handoff.hpp"
#include "live/wrapper/handoff.hpp"
#include "live/wrapper/launch_time.hpp"
#include "live/wrapper/orphan.hpp"
#include "live/wrapper/poll_child.hpp"
#include "live/wrapper/state.hpp"
#include "live/wrapper/turn_retry.hpp"

namespace tamsel::wrapper {

// Empty poll outputs in a row that end the loop though the ready file stays.
inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// A session older than this is replaced by a fresh one.
inline constexpr std::chrono::seconds kDailyRefresh{86400};

// The steps of the loop that reach outside the process or wait; each
// defaults to the real one.
struct LoopHooks {
  std::function<std::optional<PollOutcome>(WrapperState&)> poll = poll_psyche;
  std::function<std::optional<std::filesystem::path>()> successor = handoff_available;
  // Returns only when the successor did not start.
  std::function<void(WrapperState&, const std::filesystem::path&)> hand_over =
      perform_wrapper_handoff;
  std::function<void()> orphan_grace = wait_orphan_grace;
  // The wait before the next attempt of a message whose turn failed.
  std::function<void(std::chrono::milliseconds)> retry_wait = wait_before_retry;
};

// Strictly more than kDailyRefresh since `last`.
bool daily_refresh_due(Instant last, Instant now);

// The start sequence, the loop and cleanup. Returns when the loop has ended
// (a handoff ends the process inside instead).
void run(WrapperState& state, const LoopHooks& hooks = {});

// The psyche's perch soft-stopped, so that it shows offline; the pid file
// removed while it still names this process.
void cleanup(const WrapperState& state);

}  // namespace tamsel::wrapper
