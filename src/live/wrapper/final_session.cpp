#include "live/wrapper/final_session.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/home.hpp"
#include "common/utf8.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/live_context_route.hpp"
#include "live/wrapper/log_block.hpp"
#include "live/wrapper/response.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"

namespace tamsel::wrapper {

namespace {

void run_final_turn(WrapperState& state, const std::string& input) {
  auto run = run_psyche_claude(state, resume_turn_args(state.session_uuid), input);
  if (!run) return;
  if (run->input_error != 0) {
    state.log(fmt::format("[STDIN] final_session write failed: {}", std::strerror(run->input_error)));
  }
  if (run->exit_code == -1) {
    state.log("[PSYCHE] final wait failed: the exit status could not be read");
    return;
  }
  const std::string out = utf8::to_valid_lossy(run->out);
  const std::string err = utf8::to_valid_lossy(run->err);
  if (out.empty()) {
    state.log(fmt::format("[PSYCHE] final (exit={}): (no output)", run->exit_code));
  } else {
    log_block(state, fmt::format("[PSYCHE] final (exit={}):", run->exit_code),
              extract_response_text(out));
  }
  if (!utf8::trim(err).empty()) log_block(state, "[PSYCHE] final stderr:", err);
}

}  // namespace

bool final_session(WrapperState& state, std::string_view envelope) {
  state.log("INIT_SIGNOFF detected, firing final context save");
  const std::string input = compose_turn_input(state, envelope);
  log_block(state, fmt::format("[STDIN] {} bytes to final:", input.size()), input);
  if (ensure_session(state)) run_final_turn(state, input);
  state.log("auto-commit: git_commit_context after final_session");
  (void)psyche_dir();
  WrapperDispatcher respawn(state);
  (void)route_live_context_md_if_changed(state, std::nullopt, respawn);
  state.log("Final psyche invocation complete, wrapper exiting");
  return true;
}

}  // namespace tamsel::wrapper
