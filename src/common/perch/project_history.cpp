/*
 * Edits project_history lists as ordered generic JSON rather than through the typed record, so
 * unknown keys and older bare-string entries pass through. bump_or_append is the shared core.
 * append_project_history_at normalizes the list first, then bumps or appends each name inside one
 * locked read-change-write of the flat perch record, and writes only when the list differs from
 * before. The read helpers parse the record without the lock and accept both entry forms.
 */
#include "common/perch/project_history.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "base/json_strict.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/record_lock.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"

namespace tamsel {

namespace {

using nlohmann::ordered_json;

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
  // A list that is not an array is replaced by an empty one and loses its content. Only the first
  // object with a matching string name is bumped. Bare strings never match here, so a name held
  // only as a string gets a second, object entry unless the list was normalized first.
  if (!list.is_array()) list = ordered_json::array();
  for (auto& element : list) {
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
  // The same branch serves bumped and new entries, so a new entry given no branch has no branch
  // key.
  bump_or_append(list, name, branch, branch, time);
  return true;
}

void normalize_legacy_strings_to_objects(ordered_json& list, std::string_view fallback_time) {
  if (!list.is_array()) return;
  std::unordered_set<std::string> names;
  // The first pass gathers object names, so a string is dropped even when its object comes later:
  // ["a", {name a}, "b", "b"] becomes [{name a}, {name b, branch ""}].
  for (const auto& element : list) {
    if (has_string_name(element)) names.insert(element["name"].get<std::string>());
  }
  ordered_json kept = ordered_json::array();
  for (auto& element : list) {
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

bool append_project_history(std::string_view id, const std::vector<std::string>& names,
                            std::optional<std::string_view> branch) {
  return append_project_history_at(id, names, branch, now_iso_utc());
}

bool append_project_history_at(std::string_view id, const std::vector<std::string>& names,
                               std::optional<std::string_view> branch, std::string_view now) {
  // With no names, nothing is written and the answer is false before any file is touched.
  if (names.empty()) return false;
  auto parsed = AgentId::parse_name(id);
  if (!parsed) return false;
  auto path = info_file(*parsed);
  if (!path) return false;
  // Under the record's lock, so that what another cycle wrote meanwhile
  // (a listener's pid) stays: only the history changes.
  auto written = change_record_text(
      *path, [&](const std::optional<std::string>& text) -> std::optional<std::string> {
        if (!text) return std::nullopt;
        auto doc = json::parse(*text);
        if (!doc || !doc->is_object()) return std::nullopt;
        ordered_json& root = *doc;
        const auto it = root.find("project_history");
        ordered_json list = it != root.end() && it->is_array() ? *it : ordered_json::array();
        // The copy is taken before normalizing, so converting old strings alone counts as a change
        // and is written. Bumping an entry to the same time and branch counts as no change.
        const ordered_json before = list;
        normalize_legacy_strings_to_objects(list, now);
        for (const auto& name : names) {
          // New entries always get a branch, empty when none is given, while bumps keep the old
          // branch unless one is given.
          bump_or_append(list, name, branch, branch.value_or(""), now);
        }
        if (list == before) return std::nullopt;
        root["project_history"] = std::move(list);
        return json::dump_compact(root);
      });
  // True only when the write happened, not merely when the cycle succeeded.
  return written && *written;
}

std::optional<ordered_json> read_perch_record(std::string_view id) {
  auto parsed = AgentId::parse_name(id);
  if (!parsed) return std::nullopt;
  auto path = info_file(*parsed);
  if (!path) return std::nullopt;
  // Read without the record lock, as a plain snapshot.
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<std::string> history_entry_name(const ordered_json& entry) {
  if (entry.is_string()) return entry.get<std::string>();
  if (has_string_name(entry)) return entry["name"].get<std::string>();
  return std::nullopt;
}

bool perch_has_repo_history(std::string_view id, std::string_view name) {
  const auto doc = read_perch_record(id);
  if (!doc || !doc->is_object()) return false;
  const auto it = doc->find("project_history");
  if (it == doc->end() || !it->is_array()) return false;
  for (const auto& element : *it) {
    // Comparing nothing with the name is false, so entries that are neither strings nor named
    // objects are skipped.
    if (history_entry_name(element) == name) return true;
  }
  return false;
}

bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (perch_has_repo_history(id, name)) return true;
  }
  return false;
}

}  // namespace tamsel
