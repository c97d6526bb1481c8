/*
 * Converts the tracked agent record and its history entries between JSON and structs. deserialize
 * sends the top-level value to from_array or from_object by its shape, and each history element
 * goes through read_texts, which accepts the same two shapes: an object by key or an array by
 * position. Writing always produces objects, so a record read as an array is written back as an
 * object.
 */
#include "common/perch/tracked_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

namespace tamsel {
namespace {

using json::Json;

// Reads a record of N required text fields from an object (by key) or an
// array of exactly N elements (by position).
template <std::size_t N>
Result<std::array<std::string, N>> read_texts(const Json& v,
                                              const std::array<std::string_view, N>& fields,
                                              std::string_view record) {
  std::array<std::string, N> out;
  if (v.is_array()) {
    // The array shape needs exactly N elements. Too few gives an error naming the expected count;
    // too many gives a separate error.
    if (v.size() < N) {
      return std::unexpected(
          json::invalid_length(v.size(), fmt::format("{} with {} elements", record, N)));
    }
    if (v.size() > N) {
      return std::unexpected(json::invalid_length(v.size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < N; ++i) {
      auto text = json::read_string(v[i]);
      if (!text) return std::unexpected(text.error());
      out[i] = std::move(*text);
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected(json::invalid_type(v, record));
  std::array<bool, N> seen{};
  // Each key is compared against every field name, and unknown keys are skipped. Example:
  // {"name":"m","first_seen":"a","last_seen":"b","x":1} with kMachineFields gives {"m","a","b"},
  // and x is ignored.
  for (const auto& [key, value] : v.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (key != fields[i]) continue;
      auto text = json::read_string(value);
      if (!text) return std::unexpected(text.error());
      out[i] = std::move(*text);
      seen[i] = true;
    }
  }
  // Every field is required; the first missing one, in field order, is reported.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return std::unexpected(json::missing_field(fields[i]));
  }
  return out;
}

// The order of these names sets both the array positions and the constructor argument order in
// machine_from_json and ProjectHistoryEntry::from_json.
constexpr std::array<std::string_view, 3> kMachineFields{"name", "first_seen", "last_seen"};
constexpr std::array<std::string_view, 4> kProjectFields{"name", "branch", "first_seen",
                                                         "last_seen"};

Result<MachineHistoryEntry> machine_from_json(const Json& v) {
  auto t = read_texts(v, kMachineFields, "struct MachineHistoryEntry");
  if (!t) return std::unexpected(t.error());
  auto& f = *t;
  return MachineHistoryEntry{std::move(f[0]), std::move(f[1]), std::move(f[2])};
}

Json machine_to_json(const MachineHistoryEntry& e) {
  Json o = Json::object();
  o["name"] = e.name;
  o["first_seen"] = e.first_seen;
  o["last_seen"] = e.last_seen;
  return o;
}

template <class Entry, class ReadOne>
Result<std::vector<Entry>> read_list(const Json& v, ReadOne read_one) {
  // The list fails at its first bad element, and no partial list is returned.
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<Entry> out;
  out.reserve(v.size());
  for (const auto& element : v) {
    auto entry = read_one(element);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

Result<TrackedAgentInfo> from_array(const Json& v) {
  // The array shape holds 4 to 6 elements: the three texts, last_project_name read by
  // json::read_optional_string, then the optional machine and project histories. A 5-element array
  // gives a machine history and leaves the project history empty.
  if (v.size() < 4) {
    return std::unexpected(
        json::invalid_length(v.size(), "struct TrackedAgentInfo with 6 elements"));
  }
  if (v.size() > 6)
    return std::unexpected(json::invalid_length(v.size(), "fewer elements in array"));
  TrackedAgentInfo info;
  // The pointers let one loop fill the first three fields by position.
  std::string* texts[] = {&info.agent_id, &info.last_started, &info.last_machine_name};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = json::read_string(v[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto project = json::read_optional_string(v[3]);
  if (!project) return std::unexpected(project.error());
  info.last_project_name = std::move(*project);
  if (v.size() > 4) {
    auto machines = read_list<MachineHistoryEntry>(v[4], machine_from_json);
    if (!machines) return std::unexpected(machines.error());
    info.machine_history = std::move(*machines);
  }
  if (v.size() > 5) {
    auto projects = read_list<ProjectHistoryEntry>(v[5], ProjectHistoryEntry::from_json);
    if (!projects) return std::unexpected(projects.error());
    info.project_history = std::move(*projects);
  }
  return info;
}

Result<TrackedAgentInfo> from_object(const Json& v) {
  // The three text keys are required. last_project_name and both histories may be absent, leaving
  // nullopt or empty vectors, and unknown keys are skipped.
  TrackedAgentInfo info;
  std::string* texts[] = {&info.agent_id, &info.last_started, &info.last_machine_name};
  constexpr std::string_view text_keys[] = {"agent_id", "last_started", "last_machine_name"};
  bool seen[3] = {};
  for (const auto& [key, value] : v.items()) {
    bool matched = false;
    for (std::size_t i = 0; i < 3 && !matched; ++i) {
      if (key != text_keys[i]) continue;
      matched = true;
      auto text = json::read_string(value);
      if (!text) return std::unexpected(text.error());
      *texts[i] = std::move(*text);
      seen[i] = true;
    }
    // A key that matched a text field skips the checks for the optional fields.
    if (matched) continue;
    if (key == "last_project_name") {
      auto project = json::read_optional_string(value);
      if (!project) return std::unexpected(project.error());
      info.last_project_name = std::move(*project);
    } else if (key == "machine_history") {
      auto machines = read_list<MachineHistoryEntry>(value, machine_from_json);
      if (!machines) return std::unexpected(machines.error());
      info.machine_history = std::move(*machines);
    } else if (key == "project_history") {
      auto projects = read_list<ProjectHistoryEntry>(value, ProjectHistoryEntry::from_json);
      if (!projects) return std::unexpected(projects.error());
      info.project_history = std::move(*projects);
    }
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (!seen[i]) return std::unexpected(json::missing_field(text_keys[i]));
  }
  return info;
}

}  // namespace

Result<ProjectHistoryEntry> ProjectHistoryEntry::from_json(const Json& v) {
  auto t = read_texts(v, kProjectFields, "struct ProjectHistoryEntry");
  if (!t) return std::unexpected(t.error());
  auto& f = *t;
  return ProjectHistoryEntry{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3])};
}

Json ProjectHistoryEntry::to_json() const {
  Json o = Json::object();
  o["name"] = name;
  o["branch"] = branch;
  o["first_seen"] = first_seen;
  o["last_seen"] = last_seen;
  return o;
}

Result<TrackedAgentInfo> TrackedAgentInfo::deserialize(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error());
  if (v->is_array()) return from_array(*v);
  if (v->is_object()) return from_object(*v);
  // Top-level values that are neither arrays nor objects, such as a number or a string, are
  // rejected here.
  return std::unexpected(json::invalid_type(*v, "struct TrackedAgentInfo"));
}

std::string TrackedAgentInfo::serialize() const {
  Json o = Json::object();
  o["agent_id"] = agent_id;
  o["last_started"] = last_started;
  o["last_machine_name"] = last_machine_name;
  // last_project_name is written only when present, while both histories are always written, even
  // when empty; this is the same key set that from_object reads back.
  if (last_project_name) o["last_project_name"] = *last_project_name;
  Json machines = Json::array();
  for (const auto& m : machine_history) machines.push_back(machine_to_json(m));
  o["machine_history"] = std::move(machines);
  Json projects = Json::array();
  for (const auto& p : project_history) projects.push_back(p.to_json());
  o["project_history"] = std::move(projects);
  return json::dump_compact(o);
}

}  // namespace tamsel
