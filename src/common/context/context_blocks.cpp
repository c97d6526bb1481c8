#include "common/context/context_blocks.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "common/context/context_strip.hpp"
#include "common/perch/id_validate.hpp"
#include "base/json_strict.hpp"
#include "common/perch/perch_path.hpp"
#include "common/tracked/repo_name.hpp"
#include "base/text_file.hpp"
#include "common/tracked/tracked_paths.hpp"

namespace tamsel {
namespace {

namespace fs = std::filesystem;

// A slice as a model should see it, or nothing when it cannot be read.
std::optional<std::string> read_slice(const Result<fs::path>& worktree, std::string_view file) {
  if (!worktree) return std::nullopt;
  auto body = read_context_body_stripped(*worktree / file);
  if (!body) return std::nullopt;
  return std::move(*body);
}

// "tracked" from the current folder stands only when the folder lies outside
// the tracked store and the nearest repository above it is named so.
bool tracked_stands_for_current_folder() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return !ec && project_name_from_cwd_path(cwd).has_value();
}

std::optional<std::string> blocks_project(std::string_view self_id) {
  if (auto name = resolve_self_project_name_via_info_cwd(self_id)) return name;
  const std::vector<std::string> names = derive_current_repo_names();
  if (names.empty()) return std::nullopt;
  if (names.front() == "tracked" && !tracked_stands_for_current_folder()) return std::nullopt;
  return names.front();
}

// The legacy top-level `project` of a perch record, when it may stand.
std::optional<std::string> legacy_record_project(std::string_view self_id) {
  auto parsed = AgentId::parse_name(self_id);
  if (!parsed) return std::nullopt;
  auto file = info_file(*parsed);
  if (!file) return std::nullopt;
  auto text = read_text_file(*file);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, json::RepeatedKeys::last_wins);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto project = doc->find("project");
  if (project == doc->end() || !project->is_string()) return std::nullopt;
  std::string name = project->get<std::string>();
  if (name.empty()) return std::nullopt;
  if (name == "tracked") {
    const auto cwd = doc->find("cwd");
    if (cwd != doc->end() && cwd->is_string() &&
        !project_name_from_cwd_path(fs::path(cwd->get<std::string>()))) {
      return std::nullopt;
    }
  }
  return name;
}

}  // namespace

std::string build_current_context_blocks(std::string_view self_id) {
  std::string out = "CURRENT_LIVE_CONTEXT:\n";
  out += read_slice(agent_worktree_path(self_id), "live_context.md")
             .value_or("(none \u2014 first commune)");
  if (auto project = blocks_project(self_id)) {
    out += "\n\nCURRENT_PROJECT_CONTEXT (name=" + *project + "):\n";
    // The id names a file inside the project's shared worktree: only an id
    // that passes the id rule is looked for there.
    const auto slice = validate_id_chars(self_id)
                           ? read_slice(project_worktree_path(*project), std::string(self_id) + ".md")
                           : std::nullopt;
    out += slice.value_or("(none \u2014 first commune in project)");
  }
  return out;
}

Stamp resolve_self_project_stamp(std::string_view self_id) {
  Stamp here = stamp();
  if (auto name = resolve_self_project_name_via_info_cwd(self_id)) {
    here.project = std::move(*name);
  } else if (auto legacy = legacy_record_project(self_id)) {
    here.project = std::move(*legacy);
  } else if (here.project == "tracked" && !tracked_stands_for_current_folder()) {
    here.project.clear();
  }
  return here;
}

}  // namespace tamsel
