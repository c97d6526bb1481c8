#pragma once
// History lists of an agent's records (project_history, machine_history),
// edited in place as generic JSON so that bare-string entries of the older
// record form and keys this code does not know survive; and the project
// history of the agent's flat perch record.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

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

}  // namespace tamsel
