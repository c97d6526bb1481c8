#pragma once
// The worktree of every agent (agents/<id> on a-<id>) and every project
// (projects/<name> on p-<name>) of the tracked store, made present before
// anybody reads or writes in it: the seed first, with the files of the older
// layout moved in (ensure_seed), then the worktree itself (tracked_attach).

#include <string_view>

#include "common/tracked/tracked_attach.hpp"

namespace tamsel {

// The worktree folder, present and registered with the seed; the sync
// remote is added when the sync is on.
TrackedPath ensure_agent_worktree(std::string_view id);
TrackedPath ensure_project_worktree(std::string_view name);

}  // namespace tamsel
