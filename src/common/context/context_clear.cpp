/*
 * Clears live_context.md from a Self's tracked worktree. The steps run in order: check the id,
 * ensure the worktree, commit any uncommitted content of the file, remove it, then commit the
 * removal. A failure at any step before the removal ends the call with the file still in place.
 * Only a failed final commit is reduced to a warning on stderr.
 */
#include "common/context/context_clear.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/context/context_download.hpp"
#include "base/files.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/id_validate.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/tracked_commit.hpp"
#include "common/tracked/tracked_worktree.hpp"

namespace tamsel {

namespace fs = std::filesystem;

Result<void> clear_psyche_result(std::string_view self_id) {
  const std::string id(self_id);
  // The id is checked before ensure_agent_worktree is called.
  if (!AgentId::parse(self_id)) return std::unexpected(invalid_id(id));
  auto worktree = ensure_agent_worktree(self_id);
  if (!worktree) {
    if (worktree.error().kind == TrackedError::Kind::InvalidId) return std::unexpected(invalid_id(id));
    return fail(fmt::format("tracked store unavailable for {}: {}", id, worktree.error().display()));
  }
  const fs::path live = *worktree / "live_context.md";
  std::error_code ec;
  // The `ec` declared above is used later by the remove call.
  if (!exists_no_follow(live)) {
    return fail(fmt::format("{}{} (nothing to clear \u2014 no stored context)", kNoContextPrefix,
                            id));
  }

  // What the file holds now must be in the history before it goes.
  auto changes = git_output_500ms(*worktree, {"status", "--porcelain", "--", "live_context.md"});
  // When git gives no answer, nothing is removed, since it is unknown whether the content is
  // committed.
  if (!changes) {
    return fail(fmt::format("tracked store unavailable for {}: git cannot tell what is committed",
                            id));
  }
  // Empty porcelain output means the file matches its last commit, so no commit is needed first.
  // Any status line, for a modified or untracked file, leads to one.
  if (!changes->empty()) {
    auto kept = commit_agent_payload(
        self_id, {"live_context.md"},
        compose_commit_subject("clear-psyche", self_id, "live_context", "kept before clearing"));
    if (!kept) {
      return fail(fmt::format("tracked store unavailable for {}: {}", id, kept.error().display()));
    }
  }

  // When remove returns false with ec clear, the file was already gone; that is not an error, and
  // the removal is still committed.
  if (!fs::remove(live, ec) && ec) return fail("failed to remove context file: " + ec.message());
  auto removed = commit_agent_payload(self_id, {"live_context.md"},
                                      compose_commit_subject("clear-psyche", self_id,
                                                             "live_context", "cleared"));
  // Here the content is already in the history, so the call still succeeds.
  if (!removed) {
    std::fputs(fmt::format("WARNING: tracked commit failed for {}: {} (the cleared content stays "
                           "in the history)\n",
                           id, removed.error().display())
                   .c_str(),
               stderr);
  }
  return {};
}

}  // namespace tamsel
