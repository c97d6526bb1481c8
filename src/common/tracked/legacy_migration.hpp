#pragma once
// Files of the older flat layout of the tracked store (<id>.log, <id>.md,
// <id>-memformat.xml in the tracked root) moved into the agent's worktree as
// daemon.log, live_context.md and memformat.xml, with a tracked agent
// record where none exists yet, one commit per agent; and a leftover .git
// of that layout removed from the tracked root.

#include <cstddef>
#include <string_view>

#include "common/tracked/tracked_error.hpp"

namespace tamsel {

// The number of agents whose migration commit succeeded. `orphan_recovery`
// marks files that turned up after the store was set up (it changes only the
// commit subject). The seed is complete already: ensure_seed runs this right
// after it has made sure of the seed, and the worktrees are added to it
// directly (attach_agent_worktree), never through ensure_seed again.
Tracked<std::size_t> migrate_legacy(bool orphan_recovery);

// Writes agents/<id>/info.json from the id's flat perch record when the
// file does not exist yet; true when it wrote it. The worktree exists.
bool synthesize_tracked_info(std::string_view id);

}  // namespace tamsel
