#pragma once
// Commits of the tracked store: the listed files staged, one commit under
// the store's fixed identity, its message the subject, an empty line and the
// trailers that stamp where the process stood; then the sync with the remote.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/stamp.hpp"
#include "common/tracked/tracked_error.hpp"

namespace tamsel {

// `git add -- <file>` for each file (paths relative to the worktree), then
// one commit of what is staged. Every git step has `timeout`.
Tracked<void> commit_in_worktree(const std::filesystem::path& worktree,
                                 const std::vector<std::string>& files, std::string_view subject,
                                 TrailerScope scope, std::chrono::nanoseconds timeout);

// In the agent's worktree, made present first; no sync.
Tracked<void> commit_agent_payload_with_timeout(std::string_view id,
                                                const std::vector<std::string>& files,
                                                std::string_view subject,
                                                std::chrono::nanoseconds timeout);

// 500 ms a step, then the sync of a-<id>.
Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   std::string_view subject);

// In the project's worktree, project trailers, 500 ms a step, then the sync
// of p-<name>.
Tracked<void> commit_project_payload(std::string_view name, const std::vector<std::string>& files,
                                     std::string_view subject);

// "{verb}: {id} {what} — {short}", or without " — {short}" when the capped
// body is empty.
std::string compose_commit_subject(std::string_view verb, std::string_view id,
                                   std::string_view what, std::string_view body);

// The first line, trimmed, cut to 50 Unicode scalars plus "…".
std::string cap_short_50(std::string_view text);

}  // namespace tamsel
