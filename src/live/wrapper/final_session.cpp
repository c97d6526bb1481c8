/*
 * Runs the signoff turn and the routing after it. compose_turn_input builds the turn's text from
 * the envelope. ensure_session gates a resumed turn, whose answer is read but not sent.
 * route_live_context_md_if_changed then moves what the psyche wrote into the tracked store. It is
 * given no last prompt, so it routes only a file that already holds its project slice.
 */
#include "live/wrapper/final_session.hpp"

#include <fmt/format.h>

#include "common/perch/home.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/live_context_route.hpp"
#include "live/wrapper/log_block.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"

namespace tamsel::wrapper {

namespace {

void run_final_turn(WrapperState& state, std::string_view envelope, const std::string& input) {
  // No run means the client did not start: the turn ends quietly, and the caller still routes and
  // returns true.
  auto run = run_resume_turn(state, input, "final_session", kFinalKind);
  if (!run) return;
  (void)answer_of_turn(state, kFinalKind, envelope, *run);
  if (!utf8::trim(run->err).empty()) log_block(state, "[PSYCHE] final stderr:", run->err);
}

}  // namespace

bool final_session(WrapperState& state, std::string_view envelope) {
  state.log("INIT_SIGNOFF detected, firing final context save");
  const std::string input = compose_turn_input(state, envelope);
  log_block(state, fmt::format("[STDIN] {} bytes to final:", input.size()), input);
  if (ensure_session(state)) run_final_turn(state, envelope, input);
  state.log("auto-commit: git_commit_context after final_session");
  (void)psyche_dir();
  WrapperDispatcher respawn(state);
  (void)route_live_context_md_if_changed(state, std::nullopt, respawn);
  state.log("Final psyche invocation complete, wrapper exiting");
  return true;
}

}  // namespace tamsel::wrapper
