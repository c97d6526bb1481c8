#pragma once
// A session that the user cleared or compacted has lost its context. The
// session-start hook re-orients the agent of its perch (the reorientation
// reply), and for a live agent asks the psyche's wrapper to distil the
// session that just ended into an echo commune that is forwarded to the
// Self as well, and delivers the remote-sync offer to the agent's own perch
// when it is due.
//
// Claude Code keeps the session id and its transcript across a compact and
// starts a new session on a clear: the session to distil is the current one
// after a compact, and the one the perch held before the hook after a clear.

#include <optional>
#include <string>
#include <string_view>

namespace tamsel {

// True when the input is a clear or compact of an interactive session with
// a perch, which has then been re-oriented (the hook ends there). Agent
// sessions, team members and scripted sessions (TAMSEL_SKIP_RESUME, which a
// psyche's wrapper sets for its own Claude Code runs) are left alone.
bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session);

}  // namespace tamsel
