/*
 * Reads the Self's session id from its perch record. For the echo commune it accepts the id only
 * in Claude's session-id shape, and logs which check stopped it.
 */
#include "live/wrapper/self_session.hpp"

#include <fmt/format.h>

#include "common/perch/perch_path.hpp"
#include "common/perch/types.hpp"
#include "common/context/echo_trigger.hpp"

namespace tamsel::wrapper {

std::optional<std::string> read_self_session_uuid_from_info(const AgentId& self_id) {
  auto path = info_file(self_id);
  if (!path) return std::nullopt;
  auto info = read_info_json(*path);
  // An unreadable record and an empty id both give none.
  if (!info || info->session_id.empty()) return std::nullopt;
  return std::move(info->session_id);
}

// `road` only labels the log line, naming the caller whose echo commune is skipped.
std::optional<std::string> echo_session_of_self(const WrapperState& state, std::string_view road) {
  std::optional<std::string> session = read_self_session_uuid_from_info(state.self_id);
  if (!session) {
    state.log(fmt::format("[ECHO-FIRE] {}: no Self info.json.session_id; skipping echo-commune", road));
    return std::nullopt;
  }
  if (!is_claude_uuid_shape(*session)) {
    state.log(fmt::format(
        "[ECHO-FIRE] {}: Self session id is not a Claude session id; skipping echo-commune", road));
    return std::nullopt;
  }
  return session;
}

}  // namespace tamsel::wrapper
