#pragma once
// History lists of an agent's records (project_history, machine_history),
// edited in place as generic JSON so that bare-string entries of the older
// record form and keys this code does not know survive; and the project
// history of the agent's flat perch record.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel {

// Bumps the first entry object named `name` (last_seen, and branch when one
// is given) or appends a new one: name, [branch], first_seen, last_seen.
// Always true; callers that need to know whether the list changed compare
// it with a copy taken before.
bool append_history_entry(nlohmann::ordered_json& list, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view time);

// Turns bare project-name strings into entry objects with an empty branch
// and both times set to `fallback_time`; a string whose name already has an
// entry object (anywhere in the list), or an earlier string, is dropped.
void normalize_legacy_strings_to_objects(nlohmann::ordered_json& list,
                                         std::string_view fallback_time);

// Records `names` (in order, with `branch` when given) in the project_history
// of the id's flat perch record and rewrites the record atomically when the
// list changed; true only then. A new entry without a branch gets an empty
// one, so the record stays readable by the typed perch reader. Every
// failure is false and leaves the record as it was.
bool append_project_history(std::string_view id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch);
// The same with the time given (UTC "%Y-%m-%dT%H:%M:%SZ").
bool append_project_history_at(std::string_view id, const std::vector<std::string>& names,
                               std::optional<std::string_view> branch, std::string_view now);

// The id's flat perch record as a generic document; nothing when it is
// missing, unreadable or not JSON.
std::optional<nlohmann::ordered_json> read_perch_record(std::string_view id);

// The project name of a history entry: a bare string itself, or an entry
// object's string `name`.
std::optional<std::string> history_entry_name(const nlohmann::ordered_json& entry);

// True when the id's flat perch record has a project_history entry of that
// name: a bare string equal to it, or an entry object whose name is.
bool perch_has_repo_history(std::string_view id, std::string_view name);

// perch_has_repo_history for the first name that answers true.
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

}  // namespace tamsel
