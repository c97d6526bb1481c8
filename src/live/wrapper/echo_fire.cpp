/*
 * Builds the argv for the `_echo-commune` child, starts the child detached and logs either its pid
 * or the spawn error. Two entry points lead to the same spawn helper. fire_echo_commune_force
 * passes `--force` and the caller's session. fire_echo_commune_if_due judges the sentinel with the
 * echo_cadence functions; it either shortens the next pulse, or removes the sentinel and spawns
 * over the session that echo_session_of_self returns. Only the cadence entry writes to the state
 * (`next_pulse_override`); the forced one takes it as const.
 */
#include "live/wrapper/echo_fire.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "common/perch/idle_sentinel.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/spawn.hpp"
#include "live/wrapper/self_session.hpp"

namespace tamsel::wrapper {

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self) {
  // The subcommand comes first; the executable itself goes to the spawn separately.
  std::vector<std::string> args{"_echo-commune"};
  if (force) args.emplace_back("--force");
  if (forward_to_self) args.emplace_back("--forward-to-self");
  args.emplace_back(session_uuid);
  args.emplace_back(self_id);
  args.emplace_back(psyche_id);
  return args;
}

namespace {

// Starts the detached child and returns at once; logs its pid, or
// "[ECHO-FIRE] spawn FAILED: <reason>".
void fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid, bool force,
                             bool forward_to_self) {
  const auto args =
      build_inner_argv(session_uuid, state.self_id, state.psyche_id, force, forward_to_self);
  auto pid = spawn_detached_no_inherit(state.exe, args, {});
  // On a spawn failure the error is only logged, and the caller gets no result either way.
  if (!pid) {
    state.log(fmt::format("[ECHO-FIRE] spawn FAILED: {}", pid.error()));
    return;
  }
  // The log shows the argv joined by spaces, for example `_echo-commune --force <session> <self>
  // <psyche>`.
  state.log(fmt::format("[ECHO-FIRE] spawned {} pid={}", fmt::join(args, " "), *pid));
}

}  // namespace

void fire_echo_commune_force(const WrapperState& state, std::string_view prior_uuid,
                             bool forward_to_self, std::string_view source) {
  state.log(fmt::format(
      "[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
      prior_uuid, forward_to_self, source));
  // `source` appears only in the log line above; the child's argv has no place for it.
  fire_echo_commune_inner(state, prior_uuid, true, forward_to_self);
}

void fire_echo_commune_if_due(WrapperState& state, std::chrono::seconds window) {
  auto nested_perch = state.nested_psyche_perch();
  // Without either perch directory the gate does nothing, not even shorten the pulse.
  if (!nested_perch) return;
  auto flat_perch = perch_dir(state.psyche_id);
  if (!flat_perch) return;
  const std::filesystem::path nested = *nested_perch / kMoreDoneSentinel;
  const std::filesystem::path flat = *flat_perch / kMoreDoneSentinel;
  const std::optional<std::filesystem::path> sentinel = pick_fresher_more_done(nested, flat);
  if (!sentinel) return;
  const FireDecision decision = fire_decision(*sentinel, window);
  if (decision.kind == FireDecision::Kind::SkipSentinelFresh) {
    // A fresh sentinel only shortens the next pulse; nothing is spawned or removed.
    state.next_pulse_override = pulse_override_secs(decision.remaining);
    return;
  }
  // SkipNoSentinel here means the chosen copy could no longer be read at the time of the decision.
  if (decision.kind != FireDecision::Kind::Fire) return;
  state.log(fmt::format("[ECHO-FIRE] cadence: {} is past the window; firing", sentinel->string()));
  // Gone before the child starts, so the next iteration cannot fire again.
  std::error_code ignored;
  // Both copies are removed, not only the one judged, so neither can fire on the next iteration;
  // removal failures are ignored.
  std::filesystem::remove(nested, ignored);
  std::filesystem::remove(flat, ignored);
  // When no session is found, no child starts, and the sentinels are already gone.
  if (auto session = echo_session_of_self(state, "cadence")) {
    fire_echo_commune_inner(state, *session, false, false);
  }
}

}  // namespace tamsel::wrapper
