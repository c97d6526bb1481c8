/*
 * Starts a fresh psyche session and records its outcome. init_session builds the first message
 * from psyche.md and runs the client once without --resume. On a good answer it stores the new
 * session id in WrapperState and in wrapper-state.json, then routes the live context. Its log
 * lines also serve as a record: first_session_failure later parses them, using the same header
 * constants, to tell why the first session failed. refresh_session wraps init_session and adds the
 * boot bookkeeping only when the session id actually changed.
 */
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
#include "live/wrapper/log.hpp"
#include "live/wrapper/log_block.hpp"
#include "live/wrapper/psyche_md.hpp"
#include "live/wrapper/response.hpp"
#include "live/wrapper/wrapper_dispatcher.hpp"

namespace tamsel::wrapper {

namespace {

// What init_session logs of its run, and first_session_failure reads back.
constexpr std::string_view kSpawnFailed = "[PSYCHE] init spawn failed: ";
// These prefixes are written by init_session and matched by first_session_failure, so changing one
// changes what both the writer and the reader use.
constexpr std::string_view kStderrHeader = "[PSYCHE] init stderr:";
constexpr std::string_view kAnswerHeader = "[PSYCHE] init (exit=";
constexpr std::string_view kNoSessionId = "[PSYCHE] init gave no session id (exit=";
constexpr std::string_view kSession = "[PSYCHE] init session=";

}  // namespace

// The erase assumes that resume_turn_args puts --resume and its session value at indexes 1 and 2.
// If that function reorders its words, other words are dropped here instead.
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
    state.log(fmt::format("{}{}", kSpawnFailed, run.error().message));
    return;
  }
  const std::string out = utf8::to_valid_lossy(run->out);
  const std::string err = utf8::to_valid_lossy(run->err);
  // Standard error is logged under kStderrHeader only when it holds visible text, so
  // first_session_failure sees a stderr block only in that case.
  if (!utf8::trim(err).empty()) log_block(state, kStderrHeader, err);
  (void)answer_of_turn(state, kInitKind, "", {run->exit_code, out, err});
  // A session whose first turn the client reports as failed never took in
  // psyche.md: it is no session to go on in.
  std::optional<std::string> id = extract_session_id(out);
  // The answer's markers were already sent before this check, so they still go out for a failed or
  // id-less first turn; only the session is left as it was.
  if (!id || reports_an_error(out)) {
    state.log(fmt::format("{}{}); session unchanged", kNoSessionId, run->exit_code));
    return;
  }
  state.session_uuid = *id;
  state.last_fresh_launch = std::chrono::steady_clock::now();
  const WrapperHandoffState saved{state.session_uuid, state.gen,
                                  instant_to_epoch(state.last_fresh_launch), state.pulse_psyche};
  // A failed write is only logged. The session is already held in memory, and the kSession line
  // below is still written, so first_session_failure treats this run as a success.
  if (auto written = write_wrapper_state_at(state.self_id, state.psyche_id, saved); !written) {
    state.log(fmt::format("[PSYCHE] init: wrapper-state.json not written: {}", written.error().message));
  }
  state.log(fmt::format("{}{}", kSession, state.session_uuid));
  state.log("auto-commit: git_commit_context after init_session");
  (void)psyche_dir();
  WrapperDispatcher respawn(state);
  (void)route_live_context_md_if_changed(state, message, respawn);
}

// Walks the log line by line, tracking which init block it is in, and keeps the first content line
// of the stderr block and of the answer block until a verdict line appears. Scanning stops at the
// first verdict, so a later session does not change the result: a success line gives none, and a
// spawn failure gives its reason.
std::optional<std::string> first_session_failure(std::string_view log) {
  // The first line of the run's standard error, else of what it answered:
  // Claude Code prints its own failure ("API Error: ...") on its output.
  enum class Block { None, Stderr, Answer } block = Block::None;
  std::string first_err, first_out;
  while (!log.empty()) {
    const std::size_t nl = log.find('\n');
    const std::string_view line = log.substr(0, nl);
    log = nl == std::string_view::npos ? std::string_view{} : log.substr(nl + 1);
    const std::optional<std::string_view> message = logged_message(line);
    if (!message) {
      // Lines that are not logged messages are block content; only the first non-empty one is kept
      // for each block kind, and a block logged as empty is passed over.
      std::string& first = block == Block::Stderr ? first_err : first_out;
      if (block != Block::None && first.empty() && line.starts_with(kLogBlockPrefix) &&
          !line.ends_with(">>>  (empty)")) {
        first = utf8::trim(line.substr(kLogBlockPrefix.size()));
      }
      continue;
    }
    block = *message == kStderrHeader            ? Block::Stderr
            : message->starts_with(kAnswerHeader) ? Block::Answer
                                                  : Block::None;
    if (message->starts_with(kSession)) return std::nullopt;
    if (message->starts_with(kSpawnFailed)) {
      return fmt::format("claude could not be started: {}", message->substr(kSpawnFailed.size()));
    }
    if (!message->starts_with(kNoSessionId)) continue;
    // The exit code is the text between the prefix and the next ')'. For example, "(exit=1);
    // session unchanged" gives "1" and so "claude exited with code 1", while "0" marks a run that
    // ended well without an id.
    const std::string_view exit = message->substr(
        kNoSessionId.size(), message->find(')', kNoSessionId.size()) - kNoSessionId.size());
    std::string cause = exit == "0" ? std::string("claude answered without a session id")
                                    : fmt::format("claude exited with code {}", exit);
    if (!first_err.empty()) cause += ": " + first_err;
    else if (!first_out.empty()) cause += ": " + first_out;
    return cause;
  }
  return std::nullopt;
}

// Comparing with the previous id is the only success test, since init_session returns nothing. An
// empty id, or one equal to the old session, means no fresh session and no boot rows.
bool refresh_session(WrapperState& state) {
  const std::string previous = state.session_uuid;
  init_session(state);
  if (state.session_uuid.empty() || state.session_uuid == previous) return false;
  emit_inwrapper_boot(state.self_id, state.session_uuid);
  return true;
}

// The three steps run in this order and each failure is dropped, so a later step still runs when
// an earlier one failed.
void emit_inwrapper_boot(const AgentId& self_id, std::string_view session_id) {
  (void)seal_and_rotate(self_id, psyche_generation(self_id));
  (void)append_session_entry(self_id, session_id, "boot");
  (void)bump_tracked_agent_info(self_id, "boot", {}, "");
}

}  // namespace tamsel::wrapper
