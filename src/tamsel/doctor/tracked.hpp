#pragma once
// The tracked store as doctor rows: whether git runs, whether the seed
// exists, one row per agent and project worktree with its branch and state
// (only a dirty one warns), when and where an agent was last active, and one
// warning per orphaned worktree registration, which `fix` prunes.

#include "common/tracked/tracked_status.hpp"
#include "tamsel/doctor/report.hpp"

namespace tamsel {

DiagRows check_tracked_layout(bool fix);

// The rows of a status already taken; `fix` prunes its orphans.
DiagRows tracked_rows(const TrackedStatus& status, bool fix);

}  // namespace tamsel
