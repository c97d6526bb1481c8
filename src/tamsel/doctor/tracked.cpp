/*
 * Turns a TrackedStatus into doctor rows, and check_tracked_layout feeds it the result of
 * doctor_status(). A missing git gives one Fail row, and a seed that is not initialized gives one
 * Pass row. Otherwise there is one row per worktree, two activity rows after each agent that has
 * both an info summary and an info path, and one warning per orphan. With `fix` and at least one
 * orphan, the rows end with the result of a `git worktree prune`.
 */
#include "tamsel/doctor/tracked.hpp"

#include <fmt/format.h>

#include "common/tracked/agent_history.hpp"
#include "common/tracked/git.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "base/utf8.hpp"

namespace tamsel {

namespace {

// Example: Dirty with count 3 gives "dirty (3 modified)", and LocalOnly with count 2 gives "2
// local". The return after the switch covers a kind outside the three enumerators.
std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "clean";
    case WorktreeState::Kind::Dirty:
      return fmt::format("dirty ({} modified)", state.count);
    case WorktreeState::Kind::LocalOnly:
      return fmt::format("{} local", state.count);
  }
  return "clean";
}

void add_activity(DiagRows& rows, const std::string& id) {
  auto summary = read_tracked_agent_info_or_fallback(id);
  auto path = tracked_agent_info_path(id);
  // Both the summary and its path must be present; if either is missing, the agent gets no
  // activity rows at all.
  if (!summary || !path) return;
  rows.push_back({"tracked", DiagStatus::Pass,
                  fmt::format("  last_started={}, last_machine={}, last_project={}",
                              summary->last_started, summary->last_machine_name,
                              summary->last_project_name.value_or("-"))});
  rows.push_back({"tracked", DiagStatus::Pass, "  path=" + path->string()});
}

void add_worktree(DiagRows& rows, const WorktreeRow& row) {
  // The bare scope is the seed itself, so it is named only by its path under the plain "tracked"
  // row name.
  if (row.scope == WorktreeScope::Bare) {
    rows.push_back({"tracked", DiagStatus::Pass, "seed initialized at " + seed_path().string()});
    return;
  }
  const bool agent = row.scope == WorktreeScope::Agent;
  // The row name reads "tracked:agent:<name>" or "tracked:project:<name>". Only Dirty warns;
  // LocalOnly passes.
  rows.push_back({fmt::format("tracked:{}:{}", agent ? "agent" : "project", row.name),
                  row.state.kind == WorktreeState::Kind::Dirty ? DiagStatus::Warn : DiagStatus::Pass,
                  fmt::format("{} \u2192 {} \u2192 {}", row.name, row.branch, state_text(row.state))});
  if (agent) add_activity(rows, row.name);
}

}  // namespace

DiagRows tracked_rows(const TrackedStatus& status, bool fix) {
  if (status.git_missing) {
    return {{"tracked", DiagStatus::Fail,
             "git missing -- tracked-dir not versioned (commune/signoff still functional)"}};
  }
  if (!status.seed_initialized) {
    return {{"tracked", DiagStatus::Pass,
             "not yet initialized (will auto-init on first commune/signoff)"}};
  }
  DiagRows rows;
  for (const WorktreeRow& row : status.rows) add_worktree(rows, row);
  for (const std::string& orphan : status.orphans) {
    rows.push_back({"tracked", DiagStatus::Warn,
                    fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan)});
  }
  // The prune runs only when both hold: `fix` is set and at least one orphan was listed.
  if (!fix || status.orphans.empty()) return rows;
  const std::string seed = utf8::to_valid_lossy(seed_path().native());
  auto pruned = run_git_with_timeout({"-C", seed, "worktree", "prune", "--expire=now"},
                                     std::nullopt, kGitQueryTimeout);
  if (pruned) {
    rows.push_back({"tracked", DiagStatus::Pass,
                    fmt::format("pruned {} orphan worktree(s)", status.orphans.size())});
  } else {
    rows.push_back({"tracked", DiagStatus::Warn, "prune failed: " + display(pruned.error())});
  }
  return rows;
}

DiagRows check_tracked_layout(bool fix) { return tracked_rows(doctor_status(), fix); }

}  // namespace tamsel
