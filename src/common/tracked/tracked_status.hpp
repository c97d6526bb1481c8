#pragma once
// What the diagnostics learn about the tracked store: whether git starts,
// whether the seed exists, every worktree the seed knows with its state, and
// the orphans (registered in the seed but gone from disk). Read only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel {

enum class WorktreeScope { Agent, Project, Bare };

struct WorktreeState {
  enum class Kind { Clean, Dirty, LocalOnly };
  Kind kind = Kind::Clean;
  // Dirty: the lines of `git status --porcelain`; LocalOnly: the commits
  // beyond the bootstrap commit. 0 for Clean.
  std::uint64_t count = 0;

  static WorktreeState clean() { return {}; }
  static WorktreeState dirty(std::uint64_t modified) { return {Kind::Dirty, modified}; }
  static WorktreeState local_only(std::uint64_t commits) { return {Kind::LocalOnly, commits}; }
  friend bool operator==(const WorktreeState&, const WorktreeState&) = default;
};

struct WorktreeRow {
  WorktreeScope scope = WorktreeScope::Bare;
  std::string name;    // agent id or project name; empty for the bare row
  std::string branch;  // without "refs/heads/"; empty for the bare row
  WorktreeState state;
  friend bool operator==(const WorktreeRow&, const WorktreeRow&) = default;
};

struct TrackedStatus {
  std::vector<WorktreeRow> rows;
  std::vector<std::string> orphans;
  bool seed_initialized = false;
  bool git_missing = false;
};

// The store as the diagnostics see it; never fails, every git or file-system
// failure is folded into the record. Changes nothing.
TrackedStatus doctor_status();

// One block of `git worktree list --porcelain`.
struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;  // the full reference
  bool bare = false;
  bool prunable = false;
  friend bool operator==(const RawWorktreeEntry&, const RawWorktreeEntry&) = default;
};

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);

// refs/heads/a-<id> -> (Agent, id), refs/heads/p-<name> -> (Project, name).
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref);

// Worktree names from `git worktree prune --dry-run --verbose`, repeats kept.
std::vector<std::string> parse_prune_orphans(std::string_view text);

// Debug renderings, as the diagnostics show them in traces.
std::string debug_string(const WorktreeRow& row);
std::string debug_string(const RawWorktreeEntry& entry);

}  // namespace tamsel
