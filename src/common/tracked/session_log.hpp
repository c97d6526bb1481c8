#pragma once
// sessions.log in an agent's worktree: one row per (session, trigger) of the
// current generation, each a compact JSON object on its own line.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/tracked_error.hpp"

namespace tamsel {

struct SessionEntry {
  std::string ts;  // UTC, %Y-%m-%dT%H:%M:%SZ
  std::string session_uuid;
  std::string trigger;
  friend bool operator==(const SessionEntry&, const SessionEntry&) = default;
};

// {"ts":...,"session_uuid":...,"trigger":...} and a line feed.
std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger);

// The rows that decode, in file order; every other line is dropped silently.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

// One of "boot", "pulse", "commune", "signoff", exactly.
bool validate_trigger(std::string_view trigger);

// Records that `trigger` happened now in session `session_uuid` of agent
// `id`: the row of that pair gets the current time, or a new row is added at
// the end. The file is rewritten atomically; nothing is committed. A log
// that exists but cannot be read is an error and stays as it is.
Tracked<void> append_session_entry(std::string_view id, std::string_view session_uuid,
                                   std::string_view trigger);

// Ends a generation: commits the agent's rows as "sessions: <id> seal gen
// <gen>", empties the file, then syncs. A missing or blank log: nothing.
Tracked<void> seal_and_rotate(std::string_view id, std::uint32_t gen);

}  // namespace tamsel
