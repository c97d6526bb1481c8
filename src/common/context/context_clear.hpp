#pragma once
// Clearing a Self's stored live context: agents/<id>/live_context.md leaves
// the worktree, and the tracked store keeps what it held. Content not yet
// committed is committed first, so clearing never loses a word; without a
// working store nothing is removed.

#include <string_view>

#include "base/error.hpp"

namespace tamsel {

// Fails with "INVALID_ID:<id>", "NO-CONTEXT:<id> (nothing to clear — no
// stored context)", "tracked store unavailable for <id>: ..." (the file
// stays), "failed to remove context file: ...". A failed commit of the
// removal itself is a warning: the history already holds the content.
Result<void> clear_psyche_result(std::string_view self_id);

}  // namespace tamsel
