#pragma once
// sessions.log in an agent's worktree: one row per (session, trigger) of the
// current generation, each a compact JSON object on its own line.

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tamsel
