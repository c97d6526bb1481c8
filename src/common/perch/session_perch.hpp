#pragma once
// Which Self perch a Claude Code session belongs to, found by the session id
// that its record keeps, and the refresh of that id when Claude Code moves
// on to a new session.
//
// Lookups remember their answer in <tamselery>/.session-cache, a few lines of
// "<session>\t<perch id>", newest first. An answer taken from there is
// checked against the perch's own record before it is used, so a stale or
// damaged cache only costs a full search, and deleting the file is always a
// safe way to forget it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/perches.hpp"

namespace tamsel {

std::filesystem::path session_cache_path();

// A Self perch as a lookup found it: its id, its directory and its record
// as the lookup read it.
struct SessionSelf {
  AgentId id;
  std::filesystem::path dir;
  InfoJson info;
};

// Forgets the cached session-to-perch lookup (<tamselery>/.session-cache);
// silent on every failure, a missing file included.
void clear_session_cache();

// The self perches in enumeration order: those with a `ready` entry whose
// record's state is none of psyche, spine and touch.
std::vector<PerchEntry> list_self_perches();

// The tamsel_id of the first self perch whose recorded parent_pid is the
// Claude Code process this process runs under; nothing when there is none
// or that record's id is no agent id.
std::optional<AgentId> find_perch_by_parent_pid();

// A session id of 1 to 128 ASCII letters, digits, '.', '_' and '-': the only
// kind that may stand in an export line or a line of the cache.
bool is_plain_session_id(std::string_view session_id);

// The id of the Self perch (a perch with `ready`, of a state other than
// psyche, spine and touch, whose id names neither a psyche nor a worker)
// whose record holds `session_id`; writes nothing but the cache.
std::optional<AgentId> find_perch_holding_session(std::string_view session_id);

// The id of the Self perch (a perch with `ready`, of a state other than
// psyche, spine and touch, whose id names neither a psyche nor a worker)
// whose record holds `session_id`. When none does, the perch of this
// process's Claude Code process (find_perch_by_parent_pid), whose record then
// takes the new session id. Nothing for an empty session id.
std::optional<AgentId> find_perch_by_session(std::string_view session_id);
// The same, with the perch's directory and record.
std::optional<SessionSelf> find_self_by_session(std::string_view session_id);

// The session a hook runs for: the hook record's `session_id` when it is
// not empty, else CLAUDE_CODE_SESSION_ID (which Claude Code gives its hook
// processes), else TAMSEL_SESSION_ID (which reaches only the session's
// shell commands).
std::optional<std::string> hook_session_id(const std::optional<std::string>& from_input);

// The Self perch of the session a hook runs for: by hook_session_id, else
// the perch of this process's Claude Code process.
std::optional<AgentId> perch_for_hook_session(const std::optional<std::string>& session_id);
// The same, with the perch's directory and record, for a hook that reads
// them too.
std::optional<SessionSelf> self_for_hook_session(const std::optional<std::string>& session_id);

// Sets the session id in the record of the perch `perch_id`, keeping every
// other field; the record is replaced whole and only when the id changes.
Result<void> patch_session_id(std::string_view perch_id, std::string_view session_id);

}  // namespace tamsel
