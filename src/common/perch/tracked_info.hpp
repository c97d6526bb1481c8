#pragma once
// The tracked agent record `agents/<id>/info.json` of the tracked store, and
// its machine and project history entries (the project entry is also the
// element of the perch record's project history).
//
// Written compact, keys in field order, `last_project_name` left out when
// absent. Read in either of two shapes: an object (keys in any order,
// unknown keys skipped) or an array of the field values by position.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_strict.hpp"

namespace tamsel {

struct MachineHistoryEntry {
  std::string name;
  std::string first_seen;
  std::string last_seen;

  friend bool operator==(const MachineHistoryEntry&, const MachineHistoryEntry&) = default;
};

struct ProjectHistoryEntry {
  std::string name;
  std::string branch;  // may be empty, but must be present when read
  std::string first_seen;
  std::string last_seen;

  // Reads an entry from an already parsed value.
  static Result<ProjectHistoryEntry> from_json(const json::Json& v);
  json::Json to_json() const;

  friend bool operator==(const ProjectHistoryEntry&, const ProjectHistoryEntry&) = default;
};

// The default value (`TrackedAgentInfo{}`) has three empty texts, no last
// project and two empty histories.
struct TrackedAgentInfo {
  std::string agent_id;
  std::string last_started;
  std::string last_machine_name;
  std::optional<std::string> last_project_name;
  std::vector<MachineHistoryEntry> machine_history;
  std::vector<ProjectHistoryEntry> project_history;

  // The whole text must be one value of either shape.
  static Result<TrackedAgentInfo> deserialize(std::string_view text);
  std::string serialize() const;

  friend bool operator==(const TrackedAgentInfo&, const TrackedAgentInfo&) = default;
};

}  // namespace tamsel
