#pragma once
// The record of one psyche wrapper process: which Self and psyche it drives,
// the psyche's Claude session, its pulse settings and its log. Built once at
// start, cold or from a predecessor's saved state, and kept by the wrapper's
// only thread until it ends. Every part of the wrapper writes its log
// through `log`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"
#include "live/wrapper/launch_time.hpp"

namespace tamsel::wrapper {

// The values of `_psyche-wrapper <self> <period> <gen> <session_name> [0|1]`.
struct WrapperArgs {
  AgentId self_id;
  std::uint64_t period = 0;  // seconds; 0: no scheduled pulse
  std::uint32_t gen = 0;
  std::string session_name;
  bool pulse_psyche = false;
};

// The program of the psyche's turns, looked up on PATH when it starts.
inline constexpr std::string_view kClaudeProgram = "claude";

struct WrapperState {
  // The state of `self` before anything else is known of it.
  explicit WrapperState(const AgentId& self) : self_id(self), psyche_id(self.psyche()) {}

  AgentId self_id;
  AgentId psyche_id;         // <self_id>-psyche
  std::string session_uuid;  // empty until the first fresh session exists
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name;
  std::uint32_t iteration = 0;     // loop iterations begun by this process
  std::filesystem::path log_path;  // empty: nothing is logged
  std::filesystem::path exe;       // the poll and _echo-commune children run it
  std::string cli_binary{kClaudeProgram};
  Instant last_fresh_launch;  // drives the daily refresh
  std::chrono::system_clock::time_point gen_start;
  std::optional<std::uint64_t> next_pulse_override;  // one-shot, seconds
  bool hydrated_from_handoff = false;
  mutable bool live_ctx_route_in_flight = false;
  bool pulse_psyche = false;

  // A cold start when VMR_WRAPPER_HANDOFF is not "1", else a handoff start.
  static WrapperState create(const WrapperArgs& args);
  // Everything from the arguments, no session yet, launched now.
  static WrapperState cold_start(const WrapperArgs& args);
  // Takes over the predecessor's wrapper-state.json: consumed where the
  // resolver finds it, its session, generation, pulse flag and launch time
  // winning over the arguments, and written out again at the nested
  // location for the readers of other processes. A cold start when there is
  // no usable record (a malformed one is consumed all the same).
  static WrapperState handoff_start(const WrapperArgs& args);

  // The psyche's perch, nested under the Self's: <tamselery>/<self>/nested/<psyche>.
  Result<std::filesystem::path> nested_psyche_perch() const;

  // One line in the wrapper log.
  void log(std::string_view message) const;

  // The interval for the next poll: the one-shot override, which it clears,
  // else the period.
  std::uint64_t select_pulse_period();
};

}  // namespace tamsel::wrapper
