#pragma once
// A session that the user cleared or compacted continues as a new session
// that has lost its context. The session-start hook re-orients the agent of
// its perch (the reorientation reply), and for a live agent asks the
// psyche's wrapper to distil the session that just ended into an echo
// commune that is forwarded to the Self as well, and delivers the remote-sync
// offer to the agent's own perch when it is due.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// 36 characters, hex digit groups 8-4-4-4-12 (either case) joined by "-".
bool is_claude_uuid_shape(std::string_view text);

// The agent's perch: by TAMSEL_SESSION_ID, else by this Claude Code process.
std::optional<std::string> resolve_agent_id_for_reorientation();

// True when the input is a clear or compact of an interactive session with
// a perch, which has then been re-oriented (the hook ends there).
bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session);

}  // namespace tamsel
