#pragma once
// The project roster `<project>/.claude/LIVE_AGENT_IDS.json`: every agent id
// that has been active in the project, when it last was, and which id was
// last started or revived there. Entries are added or refreshed, never
// removed.
//
// Written (version 2) as two-space pretty JSON with no final line feed:
//   {"version": 2, "ids": [{"id": ..., "last_active": ...}, ...], "last_used": ...}
// Version 1, still read, had no "version" and bare id strings in "ids".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tamsel::agent_ids {

// Where every caller keeps it, relative to the project folder (its cwd).
inline constexpr std::string_view kRosterPath = ".claude/LIVE_AGENT_IDS.json";

struct AgentEntry {
  std::string id;
  std::string last_active;  // UTC, now_iso's form

  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};

// The empty roster: version 2, no ids, no last used id.
struct AgentIdsFile {
  std::uint32_t version = 2;
  std::vector<AgentEntry> ids;  // file order
  std::string last_used;        // an id, or empty

  friend bool operator==(const AgentIdsFile&, const AgentIdsFile&) = default;
};

// Only Start and Revive make the id the last used one.
enum class BumpTrigger { Start, Revive, ReAttach, Commune, EchoCommune };

// Never fails: a missing or unreadable file, or one that is not UTF-8,
// reads as the empty roster silently; text that is not JSON does too, with
// one line on standard error. Entries without a time get the file's
// modification time.
AgentIdsFile read_from(const std::filesystem::path& path);

// Writes the roster as version 2, creating missing parent folders; the
// file is replaced whole through a temporary created exclusively, without
// following links.
Result<void> write_to(const std::filesystem::path& path, const AgentIdsFile& roster);

// Refreshes the id's time (or appends it), sets last_used for Start and
// Revive, and writes the roster back, all under the roster's lock so that
// concurrent bumps lose nothing. Failures are dropped.
void bump(const std::filesystem::path& path, std::string_view id, BumpTrigger trigger);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string now_iso();

// Unix seconds of an RFC 3339 date-time; 0 for any text that does not parse.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace tamsel::agent_ids
