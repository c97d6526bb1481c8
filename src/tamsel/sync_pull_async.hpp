#pragma once
// `sync-pull-async`: the detached pull that a prompt submission starts. It
// pulls the agent's worktree (and the project's), prints nothing and always
// exits 0.

#include "cli/records.hpp"

namespace tamsel {

int run_sync_pull_async(const cli::SyncPullAsync& command);

}  // namespace tamsel
