#pragma once
// The tracked agent record agents/<id>/info.json in the agent's worktree:
// when its psyche last booted, on which machines and in which projects the
// agent worked. Brought up to date at lifecycle events, and read back as a
// short summary.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Updates the record for `trigger`: every trigger sets the machine fields;
// "boot" and "migrate" also last_started; "commune", "signoff" and
// "migrate" with names also the project fields (the first name is the
// current project, `branch` goes into every project entry it touches). Keys
// this code does not know keep their values and places. The file is
// rewritten, atomically, only when its content changed: true only then.
// An id outside the character rule is false, with nothing created or read.
bool bump_tracked_agent_info(std::string_view id, std::string_view trigger,
                             const std::vector<std::string>& project_names,
                             std::string_view branch);

// The bump for where this process stands: the current folder's project
// names and the branch checked out there (empty outside a repository).
bool bump_tracked_agent_info_here(std::string_view id, std::string_view trigger);

// The same with the bump's time given (UTC "%Y-%m-%dT%H:%M:%SZ").
bool bump_tracked_agent_info_at(std::string_view id, std::string_view trigger,
                                const std::vector<std::string>& project_names,
                                std::string_view branch, std::string_view now);

struct TrackedAgentSummary {
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  friend bool operator==(const TrackedAgentSummary&, const TrackedAgentSummary&) = default;
};

// From the tracked record when it reads as one; else from the flat perch
// record (its `started`, this machine's name, the first project entry's
// name); nothing when neither is readable.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view id);

}  // namespace tamsel
