#pragma once
// Session resume: what a starting session is told about the perches that
// already belong to its Claude Code process. For each one, plain text on
// standard output (Claude Code adds it to the session's context): the
// tamsel-active-perch block with the agent's key commands, and for a live
// agent its stored context and, when its poll listener is gone, the orphan
// warning. Also the reorientation reply that a cleared or compacted session
// gets. Nothing here ever fails the command.

#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

// The blocks, byte for byte, each line ended by a line feed.
std::string live_perch_block(std::string_view id);
std::string listener_perch_block(std::string_view id);
std::string orphan_warning_block(std::string_view id);

// The velmora-reorientation block that tells a cleared or compacted session
// which agent it is, and the SessionStart reply that carries it in
// additionalContext.
std::string reorientation_block(std::string_view id, bool live);
void inject_reorientation(std::string_view id, bool live);

// The session-start hook's last step, with the hook input it read. A
// session that a script opted out (TAMSEL_SKIP_RESUME) gets nothing.
std::string resume_output(std::string_view input);

// `session-resume`: standard input read whole, then its output printed.
int run_session_resume(const cli::SessionResume& command);

}  // namespace tamsel
