/*
 * Keeps the tracked agent record as generic ordered JSON so that unknown keys survive, and reads
 * it back as a summary. The bump functions resolve the record path, take the agent's records lock,
 * and load or start a record. They then apply the changes for the trigger and write only when a
 * comparison shows a change. The history lists are edited through the project history helpers. The
 * summary reader tries the typed tracked record first and falls back to the flat perch record.
 */
#include "common/tracked/agent_history.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/perch/atomic_write.hpp"
#include "base/json_strict.hpp"
#include "common/perch/project_history.hpp"
#include "common/tracked/repo_name.hpp"
#include "common/tracked/stamp.hpp"
#include "base/text_file.hpp"
#include "base/time.hpp"
#include "common/perch/tracked_info.hpp"
#include "common/tracked/tracked_lock.hpp"
#include "common/tracked/tracked_paths.hpp"
#include "common/tracked/tracked_worktree.hpp"

namespace tamsel {

namespace {

using nlohmann::ordered_json;

// A new file is written in this key order. last_project_name starts as null, and the other fields
// as empty text or empty arrays.
ordered_json fresh_record(std::string_view id) {
  ordered_json record = ordered_json::object();
  record["agent_id"] = std::string(id);
  record["last_started"] = "";
  record["last_machine_name"] = "";
  record["machine_history"] = ordered_json::array();
  record["project_history"] = ordered_json::array();
  record["last_project_name"] = nullptr;
  return record;
}

bool holds_text(const ordered_json& record, const char* key, std::string_view text) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Sets `key` to `text` unless it already holds it; true when it changed.
bool set_text(ordered_json& record, const char* key, std::string_view text) {
  if (holds_text(record, key, text)) return false;
  record[key] = std::string(text);
  return true;
}

// Returns a copy, so edits reach the record only when assigned back. A missing or non-array value
// starts as an empty array.
ordered_json array_or_empty(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : ordered_json::array();
}

// No perch record gives nothing. A record that is not an object still gives a summary holding only
// this machine's name.
std::optional<TrackedAgentSummary> summary_from_perch(std::string_view id) {
  const auto doc = read_perch_record(id);
  if (!doc) return std::nullopt;
  TrackedAgentSummary summary;
  summary.last_machine_name = hostname();
  if (!doc->is_object()) return summary;
  const auto started = doc->find("started");
  if (started != doc->end() && started->is_string()) summary.last_started = *started;
  const auto history = doc->find("project_history");
  // Only the first entry is consulted, and an empty name leaves last_project_name unset.
  if (history != doc->end() && history->is_array() && !history->empty()) {
    auto name = history_entry_name(history->front());
    if (name && !name->empty()) summary.last_project_name = std::move(name);
  }
  return summary;
}

}  // namespace

bool bump_tracked_agent_info(std::string_view id, std::string_view trigger,
                             const std::vector<std::string>& project_names,
                             std::string_view branch) {
  // The id is checked before the clock is read. The _at variant checks again, since it can be
  // called on its own.
  if (!validate_id_chars(id)) return false;
  return bump_tracked_agent_info_at(id, trigger, project_names, branch, now_iso_utc());
}

bool bump_tracked_agent_info_here(std::string_view id, std::string_view trigger) {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  // If the current folder cannot be determined, the branch is empty; the project names still come
  // from derive_current_repo_names.
  const std::string branch = ec ? std::string() : head_branch_or_empty(here);
  return bump_tracked_agent_info(id, trigger, derive_current_repo_names(), branch);
}

bool bump_tracked_agent_info_at(std::string_view id, std::string_view trigger,
                                const std::vector<std::string>& project_names,
                                std::string_view branch, std::string_view now) {
  if (!validate_id_chars(id)) return false;
  const std::string machine = hostname();
  auto path = tracked_agent_info_path(id);
  if (!path) return false;
  (void)ensure_agent_worktree(id);
  auto lock = lock_agent_records(id);

  ordered_json record;
  auto text = read_text_file(*path);
  // An unreadable or unparsable file starts a fresh record. A file that parses to a non-object
  // returns false and is left untouched.
  auto parsed = text ? json::parse(*text) : Result<json::Json>(fail("unreadable"));
  if (!parsed) {
    record = fresh_record(id);
  } else if (!parsed->is_object()) {
    return false;
  } else {
    record = std::move(*parsed);
  }

  bool changed = set_text(record, "agent_id", id);
  // Only boot and migrate move last_started.
  if (trigger == "boot" || trigger == "migrate") changed |= set_text(record, "last_started", now);
  changed |= set_text(record, "last_machine_name", machine);

  ordered_json machines = array_or_empty(record, "machine_history");
  const ordered_json machines_before = machines;
  // append_history_entry always returns true, so a change is detected by comparing with the copy.
  // A second bump at the same time on the same machine changes nothing. Machine entries never
  // carry a branch.
  append_history_entry(machines, machine, std::nullopt, now);
  if (machines != machines_before) {
    record["machine_history"] = std::move(machines);
    changed = true;
  }

  // Project fields move only for commune, signoff or migrate with at least one name. The first
  // name becomes last_project_name.
  const bool project_trigger = trigger == "commune" || trigger == "signoff" || trigger == "migrate";
  if (project_trigger && !project_names.empty()) {
    changed |= set_text(record, "last_project_name", project_names.front());
    ordered_json projects = array_or_empty(record, "project_history");
    const ordered_json projects_before = projects;
    // Legacy string entries are converted only here, so a boot or pulse leaves them as they are.
    normalize_legacy_strings_to_objects(projects, now);
    // branch is passed as a present value even when it is empty, so every entry touched gets
    // branch set to that text, possibly "".
    for (const auto& name : project_names) append_history_entry(projects, name, branch, now);
    if (projects != projects_before) {
      record["project_history"] = std::move(projects);
      changed = true;
    }
  }

  // No change means no write and a result of false, including for a record that is already up to
  // date.
  if (!changed) return false;
  return atomic_write_string(*path, json::dump_compact(record)).has_value();
}

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view id) {
  // A failure in the path, the read or the typed deserialize falls through to the perch record.
  if (auto path = tracked_agent_info_path(id)) {
    if (auto text = read_text_file(*path)) {
      if (auto info = TrackedAgentInfo::deserialize(*text)) {
        return TrackedAgentSummary{info->last_started, info->last_machine_name,
                                   info->last_project_name};
      }
    }
  }
  return summary_from_perch(id);
}

}  // namespace tamsel
