/*
 * Hands the running wrapper over to a newly installed executable. handoff_state_of and
 * successor_args capture what the successor needs. start_successor saves the state before
 * spawning, so the state is on disk before the child runs. It then spawns the child detached with
 * the handoff flag in its environment and repoints the pid file at it. perform_wrapper_handoff
 * ends this process only after a successful spawn.
 */
#include "live/wrapper/handoff.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "cli/child_args.hpp"
#include "common/claude/handoff.hpp"
#include "common/perch/perches.hpp"
#include "live/wrapper/launch_time.hpp"
#include "live/wrapper/poll_child.hpp"
#include "platform/reexec.hpp"

namespace tamsel::wrapper {

WrapperHandoffState handoff_state_of(const WrapperState& state) {
  return {state.session_uuid, state.gen, instant_to_epoch(state.last_fresh_launch),
          state.pulse_psyche};
}

std::vector<std::string> successor_args(const WrapperState& state) {
  return cli::psyche_wrapper_args(state.self_id, state.period, state.gen, state.session_name,
                                  state.pulse_psyche);
}

std::vector<EnvPair> successor_env(const std::vector<std::string>& environment) {
  return environment_with(environment, WRAPPER_HANDOFF_ENV, "1");
}

bool start_successor(WrapperState& state, const std::filesystem::path& target) {
  // A failed state write is only logged: the successor is still started, without a saved session.
  if (auto saved = write_wrapper_state_at(state.self_id, state.psyche_id, handoff_state_of(state));
      !saved) {
    state.log(fmt::format("HANDOFF wrapper: state write failed: {}", saved.error().message));
  }
  auto pid = spawn_detached_no_inherit(target, successor_args(state),
                                       successor_env(platform::current_environment()));
  if (!pid) {
    state.log("HANDOFF wrapper: spawn_detached returned err");
    return false;
  }
  if (auto written = write_wrapper_pid_file(state.self_id, *pid); !written) {
    state.log(fmt::format("HANDOFF wrapper: failed to update pid file {}", written.error().message));
  }
  state.log(fmt::format("HANDOFF wrapper: new pid={}, exiting", *pid));
  return true;
}

void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target) {
  // std::_Exit skips destructors and atexit handlers, so no cleanup of this process runs once the
  // successor owns the psyche's files.
  if (start_successor(state, target)) std::_Exit(0);
}

}  // namespace tamsel::wrapper
