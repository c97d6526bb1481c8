#pragma once
// A fresh Claude session for the psyche, at a cold start and at the daily
// refresh: one `claude -p` run without --resume whose first message is the
// instruction file psyche.md, answered as JSON so the new session's id can
// be read. The id goes at once into wrapper-state.json in the psyche's
// nested perch, where `live start` (for the boot row) and the signoff look
// for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"

namespace tamsel::wrapper {

// The words of the fresh run: the turn's model, effort, permission and
// tool words without --resume, then --output-format json.
std::vector<std::string> fresh_session_args();

// The first message: psyche.md, then the session's name, generation and
// Self.
std::string initial_message(const WrapperState& state);

// Starts the fresh session. When the run answers with a session id, and
// its result does not report a failure, the state takes it (with the
// launch time now), the state file is written, and the live-context
// routing follows with the first message as its last prompt. Markers in the
// answer are sent, a REPLY to the Self. Otherwise the state keeps the
// session it had (none at a cold start) and the log says why, the client's
// standard error included.
// Writes no sessions.log row.
void init_session(WrapperState& state);

// Why the first fresh session in a wrapper's log gave no id, read from what
// init_session logged of its run: "claude exited with code <n>", or "claude
// answered without a session id" for a run that ended well, each followed
// by ": <first line of its standard error>" when it wrote one, else by the
// first line of its answer (where the client says why); or "claude
// could not be started: <reason>". None when that session started, or when
// the log holds no finished run.
std::optional<std::string> first_session_failure(std::string_view log);

// A fresh session in place of the current one, at the daily refresh and
// for a session the client no longer has: init_session and, when that gave
// a new session id, emit_inwrapper_boot of it. False, with the session
// left as it was, when no fresh session started.
bool refresh_session(WrapperState& state);

// The bookkeeping of a session replaced by the daily refresh: sessions.log
// of the Self sealed under the psyche's generation (1 without a status),
// the "boot" row of `session_id`, the tracked record bumped for "boot".
// Every failure is ignored.
void emit_inwrapper_boot(const AgentId& self_id, std::string_view session_id);

}  // namespace tamsel::wrapper
