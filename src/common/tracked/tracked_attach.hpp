#pragma once
// Adding the worktree of an agent (agents/<id> on a-<id>) or a project
// (projects/<name> on p-<name>) to the seed of the tracked store, with the
// repairs that a half-there worktree needs: a re-attach of a kept branch, a
// stale index.lock swept, a folder filled before it became a worktree
// salvaged.
//
// The seed must be complete already; nothing here makes it or moves files
// of the older layout, so the migration of that layout adds its worktrees
// here too. Everyone else goes through ensure_agent_worktree.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/tracked_error.hpp"

namespace tamsel {

using TrackedPath = std::expected<std::filesystem::path, TrackedError>;

// The worktree folder, present and registered with the seed; the sync
// remote is added when the sync is on.
TrackedPath attach_agent_worktree(std::string_view id);
TrackedPath attach_project_worktree(std::string_view name);

}  // namespace tamsel
