/*
 * Runs the psyche's Claude turns and turns their output into answers. resume_session_with_exit is
 * the main path: it logs the message, makes sure a session id exists and composes the input (time
 * line, envelope prompt, passive context). It hands that input to run_resume_turn, which starts
 * cli_binary with resume_turn_args under psyche_child_options and, when the session is lost,
 * refreshes it and runs once more. answer_of_turn then extracts the response text, sends or logs
 * its markers and may release the in-flight message. g_renewing is the only shared state, and it
 * keeps a refresh's own turns from starting a second refresh.
 */
#include "live/wrapper/claude.hpp"

#include <fmt/format.h>

#include <cstring>

#include "common/claude/session_env.hpp"
#include "common/perch/home.hpp"
#include "common/tracked/session_log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "live/wrapper/compose.hpp"
#include "live/wrapper/in_flight.hpp"
#include "live/wrapper/live_context_route.hpp"
#include "live/wrapper/log_block.hpp"
#include "live/wrapper/markers.hpp"
#include "live/wrapper/response.hpp"
#include "live/wrapper/session_init.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"
#include "platform/child.hpp"

namespace tamsel::wrapper {

namespace {

// The first `n` characters (Unicode scalar values) of `text`.
std::string_view prefix_chars(std::string_view text, std::size_t n) {
  // Each step advances by the byte length decode_at reports, so a multi-byte character is never
  // split: for "héllo" and n=2, 'h' adds 1 and 'é' adds 2, giving "hé". A text shorter than n
  // comes back whole.
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size() && chars < n; ++chars) {
    pos += utf8::decode_at(text, pos).length;
  }
  return text.substr(0, pos);
}

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string stderr_head(std::string_view err) {
  const std::string_view text = utf8::trim(err);
  // Trimming the whole text first skips leading blank lines, so for "\n  oops: bad\nmore" the line
  // is "oops: bad"; floor_boundary pulls the 240-byte cut back to a character's start.
  const std::string_view line = utf8::trim(text.substr(0, text.find('\n')));
  return std::string(line.substr(0, utf8::floor_boundary(line, 240)));
}

std::vector<std::string> resume_turn_args(std::string_view session_uuid) {
  return {"-p",
          "--resume",
          std::string(session_uuid),
          "--model",
          "sonnet",
          "--fallback-model",
          "opus",
          "--effort",
          "medium",
          "--dangerously-skip-permissions",
          "--disable-slash-commands",
          "--tools",
          "Read,Edit,Write"};
}

ChildOptions psyche_child_options(std::string input) {
  ChildOptions options;
  options.cwd = psyche_dir();
  options.input = std::move(input);
  // Every child built from these options gets the same variables, so each caller of
  // run_psyche_claude shares one setup.
  options.set_env = {{std::string(kSkipResumeEnv), "1"}};
  options.unset_env.assign(kSelfSessionEnv.begin(), kSelfSessionEnv.end());
  options.end_with_us = true;
  return options;
}

std::optional<std::string> find_psyche_claude() {
  return platform::find_program(std::string(kClaudeProgram));
}

std::expected<ChildResult, SpawnError> run_psyche_claude(const WrapperState& state,
                                                         const std::vector<std::string>& args,
                                                         std::string input) {
  return run_program(state.cli_binary, args, psyche_child_options(std::move(input)));
}

bool names_a_lost_session(const PsycheRunText& run) {
  // A zero exit never counts as lost, even when the text appears; the text may come on either
  // stream.
  return run.exit_code != 0 && (run.err.find(kLostSessionText) != std::string::npos ||
                                run.out.find(kLostSessionText) != std::string::npos);
}

namespace {

std::optional<PsycheRunText> run_resume_once(const WrapperState& state, const std::string& input,
                                             std::string_view caller, std::string_view kind) {
  auto run = run_psyche_claude(state, resume_turn_args(state.session_uuid), input);
  if (!run) return std::nullopt;
  if (run->input_error != 0) {
    state.log(fmt::format("[STDIN] {} write failed: {}", caller, std::strerror(run->input_error)));
  }
  // An exit code of -1 stands for an unreadable wait status, so the run gives none rather than a
  // made-up exit code.
  if (run->exit_code == -1) {
    state.log(fmt::format("[PSYCHE] {} wait failed: the exit status could not be read", kind));
    return std::nullopt;
  }
  return PsycheRunText{run->exit_code, utf8::to_valid_lossy(run->out), utf8::to_valid_lossy(run->err)};
}

// Set while a lost session is being replaced: the fresh session's own
// routing may run a turn, which must not replace it again.
bool g_renewing = false;

}  // namespace

std::optional<PsycheRunText> run_resume_turn(WrapperState& state, const std::string& input,
                                             std::string_view caller, std::string_view kind) {
  std::optional<PsycheRunText> run = run_resume_once(state, input, caller, kind);
  // While g_renewing is set, there is no retry: a turn run from inside refresh_session that also
  // finds its session lost is returned as it is, with no recursion.
  if (!run || g_renewing || !names_a_lost_session(*run)) return run;
  state.log(fmt::format(
      "[PSYCHE] {}: the client has no session {} (exit={}); starting a fresh session "
      "(re-injecting psyche.md)",
      kind, state.session_uuid, run->exit_code));
  g_renewing = true;
  const bool renewed = refresh_session(state);
  g_renewing = false;
  // When no fresh session started, the lost-session run itself is returned so the caller still
  // sees its exit code and text.
  if (!renewed) {
    state.log(fmt::format("[PSYCHE] {}: no fresh session; the turn is not run again", kind));
    return run;
  }
  state.log(fmt::format("[PSYCHE] {}: running the turn again in session {}", kind,
                        state.session_uuid));
  // The second run uses the session id that refresh_session left in state. It is returned even if
  // it fails too, and no third attempt follows.
  return run_resume_once(state, input, caller, kind);
}

std::optional<std::string> answer_of_turn(WrapperState& state, std::string_view kind,
                                          std::string_view message, const PsycheRunText& run) {
  if (run.out.empty()) {
    state.log(fmt::format("[PSYCHE] {} (exit={}): (no output)", kind, run.exit_code));
    return std::nullopt;
  }
  std::string answer = extract_response_text(run.out);
  log_block(state, fmt::format("[PSYCHE] {} (exit={}):", kind, run.exit_code), answer);
  const std::size_t sent = deliver_markers(
      state, message, answer, kind == kFinalKind ? MarkerFate::LogOnly : MarkerFate::Send);
  // The turn that answers the message being handled lets go of it at once:
  // neither a fresh session's start nor the context routing's corrective
  // turn answers it, and a failed turn that sent nothing has not.
  if (kind != kInitKind && !state.live_ctx_route_in_flight && (sent > 0 || run.exit_code == 0)) {
    answered_in_flight(state);
  }
  return answer;
}

std::string turn_input(std::string_view local_time, std::string_view message,
                       std::string_view passive) {
  std::string input = fmt::format("[Current time: {}]\n", local_time);
  input += compose_llm_prompt_from_envelope(message);
  input += passive;
  return input;
}

std::string compose_turn_input(const WrapperState& state, std::string_view message) {
  return turn_input(now_local_iso(), message, compose_passive_context(state));
}

std::string message_log_line(std::string_view message) {
  const std::string_view trimmed = utf8::trim(message);
  // Example: for "  alice\r\nhi there\n" the head is "alice", the joined text "alice hi there "
  // and the preview "alice hi there"; carriage returns are dropped from each line before joining.
  const std::string_view head = prefix_chars(without_cr(trimmed.substr(0, trimmed.find('\n'))), 40);
  std::string joined;
  for (std::string_view rest = trimmed; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    joined.append(without_cr(rest.substr(0, nl))).push_back(' ');
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  const std::string_view preview = utf8::trim(prefix_chars(joined, 100));
  return fmt::format("[MSG] from={}: \"{}\"", head, preview);
}

bool ensure_session(WrapperState& state) {
  if (!state.session_uuid.empty()) return true;
  state.log("[PSYCHE] no session id; trying init_session again");
  init_session(state);
  if (!state.session_uuid.empty()) return true;
  state.log("[PSYCHE] no session id after a second init_session; skipping the turn");
  return false;
}

TurnResult resume_session_with_exit(WrapperState& state, std::string_view message) {
  state.log(message_log_line(message));
  // With no session after the second try, no run is made and not_tried carries kNoSessionCause, so
  // callers can tell a skipped turn from a failed one.
  if (!ensure_session(state)) return {std::nullopt, -1, "", std::string(kNoSessionCause)};
  std::string input = compose_turn_input(state, message);
  log_block(state, fmt::format("[STDIN] {} bytes to resume:", input.size()), input);

  auto run = run_resume_turn(state, input, "resume_session_with_exit", "resume");
  if (!run) return {std::nullopt, -1};
  if (!utf8::trim(run->err).empty()) log_block(state, "[PSYCHE] resume stderr:", run->err);
  std::optional<std::string> answer = answer_of_turn(state, "resume", message, *run);
  // A run that printed nothing gives no answer and skips the routing and the sessions.log row; its
  // exit code and first stderr line are still returned.
  if (!answer) return {std::nullopt, run->exit_code, stderr_head(run->err)};
  state.log("auto-commit: git_commit_context after resume_session_with_exit");
  (void)psyche_dir();
  WrapperDispatcher respawn(state);
  (void)route_live_context_md_if_changed(state, input, respawn);
  (void)append_session_entry(state.self_id, state.session_uuid, "pulse");
  return {std::move(*answer), run->exit_code, stderr_head(run->err)};
}

}  // namespace tamsel::wrapper
