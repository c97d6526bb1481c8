/*
 * Routes the Self's live_context.md from its tracked worktree after the model has written it. The
 * stripped body is parsed for a project slice, and a body that has one is routed through
 * route_two_slice_with_precedence. When the slice is missing, the Self has a project and the last
 * prompt carried the project context, one corrective resume asks the model to rewrite the file.
 * The file is then read and checked once more. A flag on the state, held by a guard for the length
 * of the call, makes any call made while another runs return SkippedReentrancyGuard.
 */
#include "live/wrapper/live_context_route.hpp"

#include <fmt/format.h>

#include "common/context/context_strip.hpp"
#include "common/context/envelope.hpp"
#include "common/tracked/repo_name.hpp"
#include "common/context/slice_router.hpp"
#include "common/tracked/tracked_worktree.hpp"

namespace tamsel::wrapper {

namespace {

constexpr std::string_view kLabel = "llm-post-write";
constexpr std::string_view kSource = "llm";

// Clears the re-entry flag on every way out.
class ReentrancyGuardSentinel {
 public:
  explicit ReentrancyGuardSentinel(bool& flag) : flag_(flag) { flag_ = true; }
  ~ReentrancyGuardSentinel() { flag_ = false; }
  ReentrancyGuardSentinel(const ReentrancyGuardSentinel&) = delete;
  ReentrancyGuardSentinel& operator=(const ReentrancyGuardSentinel&) = delete;

 private:
  bool& flag_;
};

const char* word(bool b) { return b ? "true" : "false"; }

// The body goes in twice: whole, and as route_short_text makes it under the same "llm-post-write"
// label, with the "llm" source.
RouteOutcome route_body(const WrapperState& state, std::string_view body) {
  return route_two_slice_with_precedence(state.self_id, body, kLabel,
                                         route_short_text(body, kLabel), kSource);
}

// Only the Written kind counts; any other slice kind reports false.
RouteLiveCtxOutcome routed(const RouteOutcome& outcome, RouteLiveCtxOutcome::Kind kind) {
  RouteLiveCtxOutcome out;
  out.kind = kind;
  out.project_written = outcome.project.kind == SliceWriteState::Kind::Written;
  out.live_written = outcome.live.kind == SliceWriteState::Kind::Written;
  return out;
}

// Logs the error and returns IoError with both written flags false and the message kept in the
// outcome.
RouteLiveCtxOutcome io_error(const WrapperState& state, std::string message) {
  state.log(fmt::format("[LIVE-CONTEXT-POST-WRITE] io-error self_id={} err={}", state.self_id,
                        message));
  return {RouteLiveCtxOutcome::Kind::IoError, false, false, std::move(message)};
}

// The corrective turn's prompt for the Self.
std::string corrective_prompt(std::string_view self_id) {
  return fmt::format(
      "Your previous write of agents/{0}/live_context.md did not honor the two-slice envelope "
      "contract. The file is missing the <project-context>...</project-context> envelope. Per "
      "psyche.md <context_save> rules (see <absorption> rule 4 and <output_envelope> rule 2), "
      "re-emit BOTH envelopes via the Write tool on agents/{0}/live_context.md. The project "
      "context this turn was non-empty (CURRENT_PROJECT_CONTEXT was supplied in your prompt) "
      "\u2014 emit a <project-context> envelope reflecting that content.",
      self_id);
}

}  // namespace

RouteLiveCtxOutcome route_live_context_md_if_changed(const WrapperState& state,
                                                     const std::optional<std::string>& last_prompt,
                                                     ResumeRespawnDispatcher& dispatcher) {
  using Kind = RouteLiveCtxOutcome::Kind;
  if (state.live_ctx_route_in_flight) {
    state.log(fmt::format("[LIVE-CONTEXT-POST-WRITE] skip reentrancy_guard self_id={}",
                          state.self_id));
    return {Kind::SkippedReentrancyGuard, false, false, {}};
  }
  // The guard is set only after the check above, so a skipped call never clears the flag of the
  // call that is running.
  ReentrancyGuardSentinel guard(state.live_ctx_route_in_flight);

  TrackedPath worktree = ensure_agent_worktree(state.self_id);
  if (!worktree) return io_error(state, "ensure_agent_worktree: " + worktree.error().display());
  const std::filesystem::path file = *worktree / "live_context.md";
  auto body = read_context_body_stripped(file);
  if (!body) {
    // A missing file is a plain skip; any other read failure is an I/O error.
    if (body.error() == std::errc::no_such_file_or_directory) {
      state.log(fmt::format("[LIVE-CONTEXT-POST-WRITE] skip no-file self_id={}", state.self_id));
      return {Kind::SkippedNoFile, false, false, {}};
    }
    return io_error(state, "read live_context.md: " + body.error().message());
  }

  // Only the project slice decides: a body that has one is routed as it is, whatever the live
  // slice holds.
  if (parse_two_slice(*body).project) {
    const RouteOutcome outcome = route_body(state, *body);
    state.log(fmt::format("[LIVE-CONTEXT-POST-WRITE] route for {} live={} project={}",
                          state.self_id, to_string(outcome.live), to_string(outcome.project)));
    return routed(outcome, Kind::Routed);
  }

  const bool project_resolves = resolve_self_project_name_via_info_cwd(state.self_id).has_value();
  const bool prompt_had_project_ctx =
      last_prompt && last_prompt->find(kCurrentProjectContextToken) != std::string::npos;
  // The corrective turn is asked for only when both conditions hold. final_session passes no
  // prompt, so a file without the slice always ends here there, as SkippedNoProjectSlice.
  if (!project_resolves || !prompt_had_project_ctx) {
    state.log(fmt::format(
        "[LIVE-CONTEXT-POST-WRITE] skip no-project-slice self_id={} project_resolves={} "
        "prompt_had_project_ctx={}",
        state.self_id, word(project_resolves), word(prompt_had_project_ctx)));
    return {Kind::SkippedNoProjectSlice, false, false, {}};
  }

  state.log(fmt::format("[LIVE-CONTEXT-MALFORMED] respawning with corrective prompt self_id={}",
                        state.self_id));
  (void)dispatcher.resume(corrective_prompt(state.self_id));

  // The resume's result is ignored: the file is read again whatever it did, and that read decides
  // the outcome.
  auto again = read_context_body_stripped(file);
  if (!again) {
    state.log(fmt::format(
        "[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={} (read failed post-respawn: {})",
        state.self_id, again.error().message()));
    // Any read failure after the resume, a missing file included, ends as MalformedRetryExhausted,
    // not as an I/O error or a no-file skip.
    return {Kind::MalformedRetryExhausted, false, false, {}};
  }
  // Only one corrective attempt is made: a body still without the slice is not resumed again.
  if (parse_two_slice(*again).project) {
    const RouteOutcome outcome = route_body(state, *again);
    state.log(fmt::format("[LIVE-CONTEXT-POST-WRITE] route (after respawn) for {} live={} project={}",
                          state.self_id, to_string(outcome.live), to_string(outcome.project)));
    return routed(outcome, Kind::Respawned);
  }
  state.log(fmt::format("[LIVE-CONTEXT-MALFORMED] retry_exhausted self_id={}", state.self_id));
  return {Kind::MalformedRetryExhausted, false, false, {}};
}

}  // namespace tamsel::wrapper
