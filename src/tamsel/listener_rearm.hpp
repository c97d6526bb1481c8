#pragma once
// Keeping a live Self's listener up for as long as its session lives.
// Claude Code runs the listener under its Monitor tool, which has no watch
// without an end: every monitor is killed after its `timeout_ms` (at most
// 30 minutes; a longer one is cut to that), and the model gets one notice
// that it expired. The model is to arm it again then. When it has not (it
// may have lost the call in a /clear or a compaction, or ignored the
// notice), the prompt hook, which Claude Code also runs for each task
// notice, and the Stop hook hand it the one line that arms it again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_strict.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/session_perch.hpp"

namespace tamsel {

// The longest watch the client's Monitor keeps, in milliseconds.
inline constexpr std::uint32_t kMonitorLongestMs = 1800000;

// The listener's command as the Monitor runs it: "$TAMSEL" poll <id> listen --live.
std::string live_listener_command(std::string_view id);

// The one line that tells the model to arm the listener of `id` now.
std::string rearm_line(std::string_view id);

// The line that tells the model to arm the listener again whenever its
// monitor's expiry notice comes.
std::string rearm_on_expiry_line(std::string_view id);

// True when the perch record of `id` names its listener, still running (a
// "BUSY" record, a gone process or one that took its pid is no listener).
bool self_listener_alive(std::string_view id);

// The live Self of the session that a prompt or Stop hook runs for
// (self_for_hook_session), found once for the whole hook; nothing for a
// session that is no live agent's, which is the common case and ends the
// hook's work on it.
std::optional<SessionSelf> live_hook_self(const std::optional<std::string>& session_id);

// True when the listener that the record of `self` names is down.
bool listener_down(const SessionSelf& self);

// True when a background task that the hook record `record` reports
// running (the Stop hook's `background_tasks`) runs the listener of `id`:
// a listener that is up, one just armed included. The task's shell line is
// read as the shell would run it (cli::read_shell_line: the commands of
// loops, groups, subshells and conditionals count; comments, here-document
// bodies and the words of another program do not), and each command as our
// parser would read it: `tamsel poll` with `id` in its place, options
// before, between or after the positionals.
bool listener_task_running(const json::Json& record, std::string_view id);

}  // namespace tamsel
