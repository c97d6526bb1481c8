/*
 * Runs one inner poll of the psyche. The wrapper starts its own executable with the poll words and
 * an environment copied from its own, with TAMSEL_UNDER_WRAPPER set to 1. It captures the child's
 * exit code and output. poll_psyche ties these steps together: it takes the interval from
 * WrapperState, which consumes any one-shot override, logs the child's standard error, and hands
 * back the child's standard output as the next message.
 */
#include "live/wrapper/poll_child.hpp"

#include <fmt/format.h>

#include "common/claude/handoff.hpp"
#include "base/output.hpp"
#include "common/messaging/reexec.hpp"
#include "base/utf8.hpp"
#include "cli/child_args.hpp"
#include "platform/reexec.hpp"

namespace tamsel::wrapper {

// Only the exit code marks a deferred handoff; the output is not looked at.
bool PollOutcome::handoff_deferred() const { return exit_code == HANDOFF_DEFER_EXIT_CODE; }

std::vector<std::string> poll_child_args(std::string_view psyche_id, std::string_view self_id,
                                         std::uint64_t pulse_interval) {
  // The shared builder keeps an id that begins with "-" from reading as an option.
  return cli::psyche_poll_args(psyche_id, self_id, pulse_interval);
}

std::vector<EnvPair> environment_with(const std::vector<std::string>& environment,
                                      std::string_view name, std::string_view value) {
  std::vector<EnvPair> env;
  env.reserve(environment.size() + 1);
  for (const std::string& entry : environment) {
    // An entry is split at its first '=', so "A=b=c" gives the name A and the value "b=c"; an
    // entry with no '=' is dropped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string key = entry.substr(0, eq);
    // Every inherited copy of the name is skipped and the new value is appended last, so
    // {"PATH=/bin", "TAMSEL_UNDER_WRAPPER=0"} becomes PATH=/bin, then TAMSEL_UNDER_WRAPPER=1.
    if (env_key_eq(key, name)) continue;
    env.emplace_back(std::move(key), entry.substr(eq + 1));
  }
  env.emplace_back(std::string(name), std::string(value));
  return env;
}

std::vector<EnvPair> poll_child_env(const std::vector<std::string>& environment) {
  return environment_with(environment, UNDER_WRAPPER_ENV, "1");
}

std::optional<PollOutcome> poll_psyche(WrapperState& state) {
  const std::uint64_t interval = state.select_pulse_period();
  auto run = spawn_capture_no_inherit(state.exe,
                                      poll_child_args(state.psyche_id, state.self_id, interval),
                                      poll_child_env(platform::current_environment()));
  if (!run) {
    state.log(fmt::format("poll spawn FAILED: {}", run.error()));
    return std::nullopt;
  }
  const std::string err = strip_ansi(utf8::to_valid_lossy(run->stderr));
  state.log(fmt::format("poll exited code={} stderr={}", run->exit_code, utf8::trim(err)));
  return PollOutcome{run->exit_code, utf8::to_valid_lossy(run->stdout)};
}

}  // namespace tamsel::wrapper
