#pragma once
// The seed: the bare repository under <tracked>/seed that every worktree of
// the tracked store hangs off. Its one commit on `main`, the bootstrap
// commit, has fixed inputs (empty tree, no parent, fixed identity, 1970
// dates), so it has the same hash in every store on every machine.

#include <filesystem>

#include "common/tracked/tracked_error.hpp"

namespace tamsel {

// The seed's path, the seed made complete first: created when missing, and
// finished when an earlier attempt left it without `main`. On a complete
// seed it prunes stale worktree entries and sweeps the tracked root for
// files of the older flat layout. Safe to call before every operation.
Tracked<std::filesystem::path> ensure_seed();

}  // namespace tamsel
