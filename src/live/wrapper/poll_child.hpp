#pragma once
// The inner poll: in every iteration the wrapper runs its own executable as
// `poll <psyche> listen --psyche --parent <self> [--pulse-interval N] --once`
// and takes what that child prints as the next message. The child runs
// with TAMSEL_UNDER_WRAPPER=1, so a pending handoff makes it exit 2 with
// nothing printed and leave the handoff to the wrapper.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch/spawn.hpp"
#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

struct PollOutcome {
  std::int32_t exit_code = -1;
  std::string output;  // standard output as UTF-8 (bad bytes replaced), untrimmed

  // The child saw a newer executable and left the handoff to the wrapper.
  bool handoff_deferred() const;
};

// The child's words; an interval of 0 passes no --pulse-interval at all, so
// the child never reports a pulse that is due at once.
std::vector<std::string> poll_child_args(std::string_view psyche_id, std::string_view self_id,
                                         std::uint64_t pulse_interval);

// A child's whole environment: `environment` ("NAME=value", in order)
// without any variable named `name` (env_key_eq), then name=value.
std::vector<EnvPair> environment_with(const std::vector<std::string>& environment,
                                      std::string_view name, std::string_view value);

// environment_with TAMSEL_UNDER_WRAPPER=1.
std::vector<EnvPair> poll_child_env(const std::vector<std::string>& environment);

// Runs one inner poll to its end (no time limit) with the interval of
// select_pulse_period, and logs "poll exited code=<n> stderr=<text>" (its
// standard error without colour codes, trimmed). None, after logging "poll
// spawn FAILED: <reason>", when the child could not be started.
std::optional<PollOutcome> poll_psyche(WrapperState& state);

}  // namespace tamsel::wrapper
