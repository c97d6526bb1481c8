/*
 * Looks up the calling session's perch by session id, then by parent process, and prints its id.
 */
#include "tamsel/whoami.hpp"

#include <cstdio>

#include "common/claude/hook_output.hpp"
#include "common/claude/hook_input.hpp"
#include "common/perch/session_perch.hpp"

namespace tamsel {

std::optional<AgentId> own_perch_id() {
  std::optional<AgentId> found;
  if (auto session = hook_session_id(std::nullopt)) found = find_perch_holding_session(*session);
  // The parent-process lookup runs only when there is no session id or no perch holds it.
  if (!found) found = find_perch_by_parent_pid();
  return found;
}

int run_whoami(const cli::Whoami&) {
  auto id = own_perch_id();
  if (!id) {
    return refuse("NO_PERCH: no active perch belongs to this session");
  }
  return write_stdout_line(*id) ? 0 : 1;
}

}  // namespace tamsel
