/*
 * Builds the store's paths under psyche_dir() and its branch names by plain concatenation. Only
 * the worktree paths check their name, through is_path_component; the branch helpers take the text
 * as given, so agent_branch("x") is "a-x".
 */
#include "common/tracked/tracked_paths.hpp"

#include <fmt/format.h>

#include "common/perch/home.hpp"
#include "common/perch/perch_path.hpp"

namespace tamsel {

namespace fs = std::filesystem;

namespace {

Result<fs::path> worktree_path(std::string_view folder, std::string_view name) {
  if (!is_path_component(name)) return std::unexpected(invalid_id(name));
  fs::path path = psyche_dir();
  path /= folder;
  path /= name;
  return path;
}

}  // namespace

fs::path seed_path() { return psyche_dir() / "seed"; }

Result<fs::path> agent_worktree_path(std::string_view id) { return worktree_path("agents", id); }

Result<fs::path> project_worktree_path(std::string_view name) {
  return worktree_path("projects", name);
}

Result<fs::path> tracked_agent_info_path(std::string_view id) {
  auto path = agent_worktree_path(id);
  // An error from agent_worktree_path passes through unchanged; only a valid path gets the file
  // name appended.
  if (path) *path /= "info.json";
  return path;
}

fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / fmt::format("echo-input-{}.jsonl", epoch);
}

std::string agent_branch(std::string_view id) { return "a-" + std::string(id); }

std::string project_branch(std::string_view name) { return "p-" + std::string(name); }

}  // namespace tamsel
