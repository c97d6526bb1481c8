/*
 * Builds and serves the wrapper's single WrapperState. create picks a cold or a handoff start from
 * the environment. handoff_start begins with a cold start and then overlays the saved fields, so
 * every field that the saved record lacks still comes from the arguments and the current process.
 */
#include "live/wrapper/state.hpp"

#include <cstdlib>

#include "base/files.hpp"
#include "common/claude/handoff.hpp"
#include "common/perch/perch_path.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "live/wrapper/log.hpp"
#include "platform/process.hpp"

namespace tamsel::wrapper {

WrapperState WrapperState::create(const WrapperArgs& args) {
  // Only the exact value "1" selects a handoff start; an unset variable or any other value gives a
  // cold start.
  const char* handoff = std::getenv(std::string(WRAPPER_HANDOFF_ENV).c_str());
  if (handoff != nullptr && std::string_view(handoff) == "1") return handoff_start(args);
  return cold_start(args);
}

WrapperState WrapperState::cold_start(const WrapperArgs& args) {
  WrapperState state(args.self_id);
  state.period = args.period;
  state.gen = args.gen;
  state.session_name = args.session_name;
  state.pulse_psyche = args.pulse_psyche;
  // A failed folder creation is ignored. Without any log path, log_path stays empty and every log
  // call writes nothing.
  if (auto path = wrapper_log_path(args.self_id)) {
    (void)create_folders(path->parent_path());
    state.log_path = std::move(*path);
  }
  // Without a resolvable executable, `exe` stays empty.
  if (auto exe = platform::current_executable()) state.exe = std::move(*exe);
  state.last_fresh_launch = std::chrono::steady_clock::now();
  state.gen_start = std::chrono::system_clock::now();
  return state;
}

Result<std::filesystem::path> WrapperState::nested_psyche_perch() const {
  return nested_perch_dir(self_id, psyche_id);
}

WrapperState WrapperState::handoff_start(const WrapperArgs& args) {
  WrapperState state = cold_start(args);
  auto path = wrapper_state_path_resolved(state.self_id, state.psyche_id);
  if (!path) return state;
  // load_and_delete consumes the record. The write below puts it back at the nested location, and
  // a failure of that write is ignored.
  std::optional<WrapperHandoffState> saved = load_and_delete(*path);
  if (!saved) return state;
  state.session_uuid = saved->session_uuid;
  state.gen = saved->gen;
  state.pulse_psyche = saved->pulse_psyche;
  state.last_fresh_launch = epoch_to_instant(saved->last_fresh_launch_epoch);
  state.hydrated_from_handoff = true;
  (void)write_wrapper_state_at(state.self_id, state.psyche_id, *saved);
  return state;
}

void WrapperState::log(std::string_view message) const {
  if (!log_path.empty()) append_log_line(log_path, message);
}

std::uint64_t WrapperState::select_pulse_period() {
  if (!next_pulse_override) return period;
  // With a period of 300 and an override of 30, this call gives 30 and the next one gives 300
  // again; the override is used once.
  const std::uint64_t once = *next_pulse_override;
  next_pulse_override.reset();
  return once;
}

}  // namespace tamsel::wrapper
