#pragma once
// The worktree of every agent (agents/<id> on a-<id>) and every project
// (projects/<name> on p-<name>) of the tracked store, made present before
// anybody reads or writes in it, with the repairs that a half-there worktree
// needs: a re-attach of a kept branch, a stale index.lock swept, a folder
// filled before it became a worktree salvaged.

#include <expected>
#include <filesystem>
#include <string_view>

#include "common/tracked/tracked_error.hpp"

namespace tamsel {

using TrackedPath = std::expected<std::filesystem::path, TrackedError>;

// The worktree folder, present and registered with the seed; the sync
// remote is added when the sync is on.
TrackedPath ensure_agent_worktree(std::string_view id);
TrackedPath ensure_project_worktree(std::string_view name);

}  // namespace tamsel
