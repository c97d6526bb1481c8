#pragma once
// The spine and its touch loop as a pair: `live boot-spine <ID>` names them
// "<ID>-spine" and "<ID>-touch", and each of the two loops runs on a flat
// perch of its own kind, whose record names the loop's own process, and
// logs to <home>/logs/<loop>-<id>.log.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "common/perch/agent_id.hpp"
#include "common/perch/types.hpp"

namespace tamsel {

struct SpinePair {
  AgentId spine_id;
  AgentId touch_id;
};

// The pair when both ids pass the id rule and name a spine and a touch
// perch; else "INVALID_ID:<id>" of the first that does not. What either
// loop does first.
Result<SpinePair> check_spine_pair(std::string_view spine_id, std::string_view touch_id);

// "<base>-spine" and "<base>-touch", checked as check_spine_pair does.
Result<SpinePair> spine_pair_for(std::string_view base);

// <home>/logs/<loop>-<own id>.log, with the logs folder made.
Result<std::filesystem::path> loop_log_path(std::string_view loop, const AgentId& own_id);

// The loop's flat perch set up afresh: `state`, this process's pid, a
// session id of its own (no Claude Code session's clean-up takes it).
Result<std::filesystem::path> set_up_loop_perch(const AgentId& id, PerchState state);

// True while the perch's record names this process: a loop started again
// under the same id has made the perch its own.
bool loop_perch_is_mine(const std::filesystem::path& perch);

}  // namespace tamsel
