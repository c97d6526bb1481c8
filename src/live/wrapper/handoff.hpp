#pragma once
// The wrapper's move onto a newly installed executable: its state saved in
// wrapper-state.json, the new executable's `_psyche-wrapper` started
// detached with the same arguments and VMR_WRAPPER_HANDOFF=1, the pid file
// pointed at the successor, and this process gone at once, leaving the
// psyche's perch, ready file, spool and state file to the successor.

#include <filesystem>
#include <string>
#include <vector>

#include "common/perch/spawn.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// What the successor takes over: the session, the generation, the launch
// time of the session in Unix seconds and the pulse flag.
WrapperHandoffState handoff_state_of(const WrapperState& state);

// `_psyche-wrapper <self> <period> <gen> <session_name> <1|0>`: the
// configured period, never a pending one-shot override.
std::vector<std::string> successor_args(const WrapperState& state);

// `environment` without any VMR_WRAPPER_HANDOFF, then VMR_WRAPPER_HANDOFF=1.
std::vector<EnvPair> successor_env(const std::vector<std::string>& environment);

// Saves the state (a failed write is logged and the successor starts cold),
// starts `target` and, once it runs, writes its pid to the pid file (a
// failure is logged) and logs "HANDOFF wrapper: new pid=<n>, exiting".
// False, after "HANDOFF wrapper: spawn_detached returned err", when the
// target did not start.
bool start_successor(WrapperState& state, const std::filesystem::path& target);

// start_successor, then the end of this process with status 0, without
// cleanup. Returns only when the successor did not start.
void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target);

}  // namespace tamsel::wrapper
