#include "tamsel/reorientation.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/messaging/deliver.hpp"
#include "common/messaging/hook_part.hpp"
#include "common/context/echo_trigger.hpp"
#include "common/claude/hook_input.hpp"
#include "common/claude/hook_output.hpp"
#include "common/perch/perch_path.hpp"
#include "common/perch/session_perch.hpp"
#include "common/perch/types.hpp"
#include "tamsel/session_resume.hpp"
#include "common/tracked/sync_prompt.hpp"

namespace tamsel {
namespace {

bool is_live(const AgentId& id) {
  auto path = info_file(id);
  if (!path) return false;
  auto info = read_info_json(*path);
  return info && info->state == PerchState::Live;
}

// The agent's perch: the Self perch that holds the hook's session (the
// input's session_id, else CLAUDE_CODE_SESSION_ID, else TAMSEL_SESSION_ID),
// else the one of this Claude Code process. Writes no record.
std::optional<AgentId> resolve_agent_id_for_reorientation(
    const std::optional<std::string>& input_session) {
  // No lookup here may write: the record already holds the current session.
  if (auto session = hook_session_id(input_session)) {
    if (auto found = find_perch_holding_session(*session)) return found;
  }
  return find_perch_by_parent_pid();
}

// Sends the FIRE_ECHO_COMMUNE_NOW message from `self_id` to its psyche; a
// prior session id of the wrong shape gets a line on standard error and
// sends nothing. Never fails.
void dispatch_fire_echo_commune(const AgentId& self_id, std::string_view prior_session,
                                std::string_view source) {
  auto body = build_fire_echo_commune_body(prior_session, source);
  if (!body) {
    std::fputs("[FIRE-EC] malformed prior_session, skipping\n", stderr);
    return;
  }
  try {
    deliver_body(self_id.psyche(), self_id, *body);
  } catch (...) {
    // The hook goes on whatever the delivery met.
  }
}

}  // namespace

bool inject_reorientation_if_needed(std::string_view input,
                                    const std::optional<std::string>& prior_session) {
  if (input.empty()) return false;
  auto record = read_hook_record(input, {"source", "agent_type"});
  if (!record) return false;
  const auto& source = (*record)[0];
  if ((*record)[1]) return false;
  if (std::getenv("CLAUDE_CODE_TEAM_NAME") || std::getenv("TAMSEL_SKIP_RESUME")) return false;
  if (!source || (*source != "clear" && *source != "compact")) return false;
  const std::optional<std::string> session = hook_string(input, "session_id");
  auto id = resolve_agent_id_for_reorientation(session);
  if (!id) return false;
  // What the model had of a message in parts is gone with its context.
  if (auto dir = perch_dir(*id); dir && !request_hook_part_restart(*dir)) {
    std::fputs("[tamsel] a long message in parts may go on where it was: its record was not "
               "restarted\n",
               stderr);
  }
  const bool live = is_live(*id);
  inject_reorientation(*id, live);
  if (live) {
    // A compact goes on in the same session: that one is to be distilled.
    std::optional<std::string> ended = prior_session;
    if (*source == "compact" && session) ended = session;
    if (ended) dispatch_fire_echo_commune(*id, *ended, *source);
    (void)deliver_sync_prompt_to_perch(*id);
  }
  return true;
}

}  // namespace tamsel
