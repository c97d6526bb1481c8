#include "live/wrapper/session_init.hpp"

#include <fmt/format.h>

#include "common/tracked/agent_history.hpp"
#include "common/perch/home.hpp"
#include "common/tracked/session_log.hpp"
#include "common/perch/status_file.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/handoff_state.hpp"
#include "live/wrapper/launch_time.hpp"
#include "live/wrapper/live_context_route.hpp"
#include "live/wrapper/log_block.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "live/wrapper/response.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"

namespace tamsel::wrapper {

std::vector<std::string> fresh_session_args() {
  std::vector<std::string> args = resume_turn_args("");
  args.erase(args.begin() + 1, args.begin() + 3);  // --resume <session>
  args.insert(args.end(), {"--output-format", "json"});
  return args;
}

std::string initial_message(const WrapperState& state) {
  return fmt::format(
      "This is psyche.md, your instruction file; it holds for every turn of this session.\n\n"
      "{}\n"
      "Session {}, generation {}. Read agents/{}/live_context.md if it exists to take up your "
      "Self's context, then answer with one short line and no marker.\n",
      psyche_instructions(state.self_id, state.psyche_id), state.session_name, state.gen,
      state.self_id);
}

void init_session(WrapperState& state) {
  const std::string message = initial_message(state);
  log_block(state, fmt::format("[STDIN] {} bytes to init:", message.size()), message);
  auto run = run_psyche_claude(state, fresh_session_args(), message);
  if (!run) {
    state.log(fmt::format("[PSYCHE] init spawn failed: {}", run.error().message));
    return;
  }
  const std::string out = utf8::to_valid_lossy(run->out);
  const std::string err = utf8::to_valid_lossy(run->err);
  if (!utf8::trim(err).empty()) log_block(state, "[PSYCHE] init stderr:", err);
  (void)answer_of_turn(state, kInitKind, "", {run->exit_code, out, err});
  std::optional<std::string> id = extract_session_id(out);
  if (!id) {
    state.log(fmt::format("[PSYCHE] init gave no session id (exit={}); session unchanged",
                          run->exit_code));
    return;
  }
  state.session_uuid = *id;
  state.last_fresh_launch = std::chrono::steady_clock::now();
  const WrapperHandoffState saved{state.session_uuid, state.gen,
                                  instant_to_epoch(state.last_fresh_launch), state.pulse_psyche};
  if (auto written = write_wrapper_state_at(state.self_id, state.psyche_id, saved); !written) {
    state.log(fmt::format("[PSYCHE] init: wrapper-state.json not written: {}", written.error().message));
  }
  state.log(fmt::format("[PSYCHE] init session={}", state.session_uuid));
  state.log("auto-commit: git_commit_context after init_session");
  (void)psyche_dir();
  WrapperDispatcher respawn(state);
  (void)route_live_context_md_if_changed(state, message, respawn);
}

bool refresh_session(WrapperState& state) {
  const std::string previous = state.session_uuid;
  init_session(state);
  if (state.session_uuid.empty() || state.session_uuid == previous) return false;
  emit_inwrapper_boot(state.self_id, state.session_uuid);
  return true;
}

void emit_inwrapper_boot(const AgentId& self_id, std::string_view session_id) {
  (void)seal_and_rotate(self_id, psyche_generation(self_id));
  (void)append_session_entry(self_id, session_id, "boot");
  (void)bump_tracked_agent_info(self_id, "boot", {}, "");
}

}  // namespace tamsel::wrapper
