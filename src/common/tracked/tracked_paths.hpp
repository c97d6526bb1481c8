#pragma once
// Where the tracked store keeps its seed repository and worktrees, and the
// branch names of those worktrees. Composition only: apart from what
// psyche_dir() creates, nothing here touches the file system. An id or
// project name that could not stand as one path component is refused with
// "INVALID_ID:<text>".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tamsel {

// Below psyche_dir(): seed, agents/<id>, projects/<name>, agents/<id>/info.json
// and echo-input-<epoch>.jsonl.
std::filesystem::path seed_path();
Result<std::filesystem::path> agent_worktree_path(std::string_view id);
Result<std::filesystem::path> project_worktree_path(std::string_view name);
Result<std::filesystem::path> tracked_agent_info_path(std::string_view id);
std::filesystem::path echo_input_path(std::int64_t epoch);

std::string agent_branch(std::string_view id);      // "a-<id>"
std::string project_branch(std::string_view name);  // "p-<name>"

}  // namespace tamsel
