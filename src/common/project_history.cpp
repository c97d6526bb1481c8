/*
 * Edits history lists kept as ordered JSON arrays in place. append_history_entry bumps or adds one
 * named entry. normalize_legacy_strings_to_objects turns bare string entries into entry objects.
 * Entries that are neither matching objects nor strings stay where they are.
 */
#include "common/project_history.hpp"

#include <string>
#include <unordered_set>

namespace tamsel {

namespace {

using nlohmann::ordered_json;

// Only objects with a string name take part in matching; other elements are never bumped.
bool has_string_name(const ordered_json& element) {
  if (!element.is_object()) return false;
  const auto it = element.find("name");
  return it != element.end() && it->is_string();
}

// The common body: `branch` goes onto a bumped entry, `new_branch` onto an
// appended one.
void bump_or_append(ordered_json& list, std::string_view name,
                    std::optional<std::string_view> branch,
                    std::optional<std::string_view> new_branch, std::string_view time) {
  // A list that is not an array is replaced by an empty array, and its old value is lost.
  if (!list.is_array()) list = ordered_json::array();
  for (auto& element : list) {
    // Only the first matching entry is bumped; later duplicates keep their times.
    if (has_string_name(element) && element["name"].get_ref<const std::string&>() == name) {
      element["last_seen"] = std::string(time);
      if (branch) element["branch"] = std::string(*branch);
      return;
    }
  }
  ordered_json entry = ordered_json::object();
  entry["name"] = std::string(name);
  if (new_branch) entry["branch"] = std::string(*new_branch);
  entry["first_seen"] = std::string(time);
  entry["last_seen"] = std::string(time);
  list.push_back(std::move(entry));
}

}  // namespace

bool append_history_entry(ordered_json& list, std::string_view name,
                          std::optional<std::string_view> branch, std::string_view time) {
  // The same branch goes to a bumped entry and to an appended one; with no branch, neither gets
  // one.
  bump_or_append(list, name, branch, branch, time);
  return true;
}

void normalize_legacy_strings_to_objects(ordered_json& list, std::string_view fallback_time) {
  if (!list.is_array()) return;
  std::unordered_set<std::string> names;
  // Names of entry objects are gathered first, so a string is dropped even when its object comes
  // later. Example: ["a", {"name":"a"}, "b", "b"] becomes the "a" object and one new "b" object.
  for (const auto& element : list) {
    if (has_string_name(element)) names.insert(element["name"].get<std::string>());
  }
  ordered_json kept = ordered_json::array();
  for (auto& element : list) {
    // Objects and any other non-string values keep their place in the list.
    if (!element.is_string()) {
      kept.push_back(std::move(element));
      continue;
    }
    std::string name = element.get<std::string>();
    if (!names.insert(name).second) continue;
    ordered_json entry = ordered_json::object();
    entry["name"] = name;
    entry["branch"] = "";
    entry["first_seen"] = std::string(fallback_time);
    entry["last_seen"] = std::string(fallback_time);
    kept.push_back(std::move(entry));
  }
  list = std::move(kept);
}

}  // namespace tamsel
