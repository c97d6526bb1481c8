#include "tamsel/reorientation.hpp"

#include <cstdlib>

#include "common/env.hpp"
#include "common/hook_input.hpp"
#include "common/perch_path.hpp"
#include "common/session_perch.hpp"
#include "common/hook_output.hpp"
#include "common/types.hpp"
#include "tamsel/session_resume.hpp"
#include "tamsel/sync_prompt.hpp"

namespace tamsel {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_live(std::string_view id) {
  auto path = info_file(id);
  if (!path) return false;
  auto info = read_info_json(*path);
  return info && info->state == PerchState::Live;
}

}  // namespace

bool is_claude_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::optional<std::string> resolve_agent_id_for_reorientation() {
  // No lookup here may write: the record already holds the new session id,
  // and TAMSEL_SESSION_ID may still name the one that the clear ended.
  if (auto session = usable_env("TAMSEL_SESSION_ID")) {
    if (auto found = find_perch_holding_session(*session)) return found;
  }
  return find_perch_by_parent_pid();
}

bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& /*prior_session*/) {
  if (input.empty()) return false;
  auto record = read_hook_record(input, {"source", "agent_type"});
  if (!record) return false;
  const auto& source = (*record)[0];
  if ((*record)[1]) return false;
  if (std::getenv("CLAUDE_CODE_TEAM_NAME") || std::getenv("TAMSEL_SKIP_RESUME")) return false;
  if (!source || (*source != "clear" && *source != "compact")) return false;
  auto id = resolve_agent_id_for_reorientation();
  if (!id) return false;
  const bool live = is_live(*id);
  inject_reorientation(*id, live);
  if (live) {
    (void)deliver_sync_prompt_to_perch(*id);
  }
  return true;
}

}  // namespace tamsel
