#pragma once
// The remote sync of the tracked store: each worktree knows the remote as
// `origin`; after a commit its branch is pulled (rebased onto the remote) and
// pushed; the prompt hook's detached child only pulls. Nothing here reports to
// its caller or prints: what the sync learns goes into the sync settings.
//
// Every git command runs in the worktree itself (`-C <worktree>`) and never
// in a repository above it, so a folder that is not a worktree is left alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/git.hpp"
#include "common/tracked/sync_schedule.hpp"

namespace tamsel {

// True while the sync is enabled and no retry back-off holds it.
bool sync_may_run(const SyncSettings& settings, const SyncClock& clock = system_sync_now);

// A remote address the sync refuses to hand to git (one that begins with "-").
bool is_refused_remote_url(std::string_view url);

// Gives the worktree the remote `origin` with the settings' `remote_url` when
// the sync is enabled, the address is acceptable and no `origin` exists yet.
void maybe_add_origin(const std::filesystem::path& worktree);

// Pull, then push `branch` to origin; only while the sync is enabled and the
// retry gate is open (both tested once, before the pull).
void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree,
                       const SyncClock& clock = system_sync_now);

// Pulls the agent's worktree and, when given, the project's; pushes nothing.
// An agent id or project name that breaks the id rule pulls nothing.
void async_pull(std::string_view agent, const std::optional<std::string>& project,
                const SyncClock& clock = system_sync_now);

// Starts `tamsel sync-pull-async --agent <id> [--project <name>]` in a
// session of its own, without waiting for it, for a caller that exits soon
// after. False when it could not be started.
bool spawn_sync_pull_async(std::string_view agent, const std::optional<std::string>& project);

// When the worktree holds rebase state, runs `rebase --abort` (its outcome
// dropped), counts it in `recovered_aborts` and returns true.
bool abort_stale_rebase(const std::filesystem::path& worktree);

// True when the worktree's `.git` file names a git directory that holds
// rebase state.
bool rebase_state_in_gitdir(const std::filesystem::path& worktree);

// Every folder under <tracked>/agents, then <tracked>/projects, that holds a
// `.git` entry.
std::vector<std::filesystem::path> enumerate_worktrees();

// The local branch names of a repository, in git's order.
std::expected<std::vector<std::string>, GitError> list_local_branches(
    const std::filesystem::path& repo);

}  // namespace tamsel
