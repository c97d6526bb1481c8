#pragma once
// `whoami`: the active perch of the calling Claude Code session. The Self
// perch whose record holds the session's id (CLAUDE_CODE_SESSION_ID, else
// TAMSEL_SESSION_ID), else the one whose recorded parent is the Claude Code
// process this command runs under. Prints its id on one line (exit 0), or
// "NO_PERCH: no active perch belongs to this session" on stderr (exit 1).
// No perch record changes: only the session-lookup cache may learn the
// answer.

#include <optional>
#include <string>

#include "cli/records.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

// The id, when one passes the id rule.
std::optional<AgentId> own_perch_id();

int run_whoami(const cli::Whoami& command);

}  // namespace tamsel
