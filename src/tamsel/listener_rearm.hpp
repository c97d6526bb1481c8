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

#include "common/perch/agent_id.hpp"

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

// The live Self of the session that the hook record `input` names (or of
// this Claude Code process) when its listener is down; nothing when there
// is none, it is not live, or its listener runs. A background task that the
// record reports running with the listener's command (the Stop hook's
// `background_tasks`) counts as a listener that is up, one just armed
// included.
std::optional<AgentId> live_self_without_listener(std::string_view input);

}  // namespace tamsel
