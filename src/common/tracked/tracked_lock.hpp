#pragma once
// Locks that serialise the tracked store's read-modify-write cycles across
// processes. Each is a flock on a file in the tracked root, outside every
// worktree, so it never shows as a change there. No code path takes one
// lock while it holds the same one.

#include <string_view>

#include "base/file_lock.hpp"
#include "common/tracked/tracked_error.hpp"

namespace tamsel {

// Held while the seed or a worktree is created.
Tracked<FileLock> lock_tracked_store();

// Held while one agent's sessions.log or tracked record is rewritten.
// The id has passed validate_id_chars.
Tracked<FileLock> lock_agent_records(std::string_view id);

}  // namespace tamsel
