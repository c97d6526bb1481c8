#pragma once
// `cleanup-session [SESSION_ID]`: stops the perches of one Claude Code
// session, those whose info.json holds `"session_id":"<id>"` in the compact
// form the system writes. The listeners of them all are ended first, each
// only once it shows it is of this home (listener_end.hpp: a process that
// took a recorded id since is left alone); a working perch, or one whose
// record does not read, is removed whole; any other is soft-stopped; a
// psyche perch is left alone. Each perch acted on is reported on stderr as
// a cyan "✖ CLEANED:<name> (session cleanup)". A perch that holds messages
// (undelivered spool rows, inbox files) is only taken offline, everything
// in it kept, and reported as "✖ KEPT:<name> (session cleanup; holds
// <what>)". The session-lookup cache is forgotten first.

#include <optional>
#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "base/error.hpp"

namespace tamsel {

// The session to clean: the argument, else TAMSEL_SESSION_ID when set (and
// valid UTF-8), else a freshly made fallback id. An empty id would match
// every record without a session and is refused: "INVALID_SESSION: empty
// session id".
Result<std::string> cleanup_session_id(const std::optional<std::string>& argument);

// The clean-up itself; prints nothing on stdout and reports no failure.
// Only real directories at <tamselery>/<name> and
// <tamselery>/<name>/nested/<name> are touched, never through a link, and
// this process is never ended.
void cleanup_session(std::string_view session_id);

// Exit 0, or 1 with the refusal on stderr.
int run_cleanup_session(const cli::CleanupSession& command);

}  // namespace tamsel
