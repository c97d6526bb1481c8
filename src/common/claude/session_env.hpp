#pragma once
// The variables by which a Claude Code session marks everything it runs as
// its own: that it runs under Claude Code, the session's id (which the hooks
// read to find the session's perch), that it is a child of the session, the
// session's process and its settings, the env file its hooks write, and the
// id the session-start hook exports. A process that a Self's session starts
// but that is not part of that session (the psyche's wrapper and all it
// runs) drops them, so that the psyche's own Claude Code session and the
// hooks inside it never take the Self's session for theirs.

#include <array>
#include <string_view>

namespace tamsel {

inline constexpr std::array<std::string_view, 11> kSelfSessionEnv = {
    "CLAUDECODE",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_CHILD_NOTES_DIR",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_TEAM_NAME",
    "CLAUDE_PID",
    "CLAUDE_EFFORT",
    "CLAUDE_ENV_FILE",
    "TAMSEL_SESSION_ID",
};

// Removes them from this process's environment: nothing it starts from now
// on inherits them. For a single-threaded moment (no other thread reads the
// environment meanwhile).
void drop_self_session_env();

}  // namespace tamsel
