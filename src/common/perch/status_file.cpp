/*
 * Reads and writes a Self's psyche status as a JSON object in status_dir(), named after the id.
 * Reading is all-or-nothing: a missing file, a parse error or a member of the wrong kind gives
 * nothing, and psyche_generation turns that nothing into generation 1.
 */
#include "common/perch/status_file.hpp"

#include <nlohmann/json.hpp>

#include "common/perch/atomic_write.hpp"
#include "common/perch/home.hpp"
#include "base/json_strict.hpp"
#include "base/text_file.hpp"

namespace tamsel {

Result<std::filesystem::path> psyche_status_path(const AgentId& id) {
  return status_dir() / (id.str() + ".json");
}

std::optional<PsycheStatus> read_psyche_status(const AgentId& id) {
  auto path = psyche_status_path(id);
  if (!path) return std::nullopt;
  auto text = read_text_file(*path);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  PsycheStatus status;
  // The flags track generation, session_name and last_started in that order. All three must
  // appear; other keys are skipped, and a repeated key keeps its last value.
  bool seen[3] = {};
  for (const auto& [key, value] : doc->items()) {
    if (key == "generation") {
      const auto generation = json::to_u32(value);
      // A generation that json::to_u32 rejects makes the whole record unreadable, not just that
      // field.
      if (!generation) return std::nullopt;
      status.generation = *generation;
      seen[0] = true;
    } else if (key == "session_name" || key == "last_started") {
      if (!value.is_string()) return std::nullopt;
      const bool name = key == "session_name";
      (name ? status.session_name : status.last_started) = value.get<std::string>();
      seen[name ? 1 : 2] = true;
    }
  }
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return status;
}

std::uint32_t psyche_generation(const AgentId& id) {
  auto status = read_psyche_status(id);
  // 1 stands for a missing file and an unreadable one alike.
  return status ? status->generation : 1;
}

void write_psyche_status(const AgentId& id, const PsycheStatus& status) {
  json::Json o = json::Json::object();
  o["generation"] = status.generation;
  o["session_name"] = status.session_name;
  o["last_started"] = status.last_started;
  // Nothing is written when the path cannot be resolved, and the write's own result is discarded.
  if (auto path = psyche_status_path(id)) (void)atomic_write_string(*path, json::dump_pretty(o));
}

}  // namespace tamsel
