#pragma once
// `_touch-wrapper <SPINE_ID> <TOUCH_ID>`: the touch health-check loop that
// the spine starts beside itself. Every second it looks at the psyche
// wrappers' pid files and tells its spine, as an ordinary message from the
// touch's id, of each wrapper it finds dead: "PSYCHE_DEAD: <self>-psyche".
// A wrapper is dead when its pid file names a process that is gone, or is
// no longer that wrapper (another process has taken its id), while the
// psyche's perch still holds its `ready` file: a wrapper that ends in order
// takes both away. Each death (a Self and the pid its file named) is
// told once; one the spine could not be reached for is told again on the
// next round.
//
// The loop runs on the touch's own flat perch (state touch, its record
// naming this process) and ends when its spine's perch is no longer online
// or its record names another process than at the touch's start (a spine
// started again has a touch of its own), when its own `ready` file goes, or on SIGINT, SIGTERM or SIGHUP; the
// perch is then soft-stopped. It logs to <home>/logs/touch-wrapper-<touch>.log.
// Ids outside the rule, or that name no spine and touch, are refused with
// "INVALID_ID:<id>" and exit 1 before anything is written.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/records.hpp"
#include "common/perch/agent_id.hpp"

namespace tamsel {

inline constexpr std::chrono::milliseconds kTouchRound{1000};

struct DeadWrapper {
  AgentId self_id;
  std::uint32_t pid = 0;
  friend bool operator==(const DeadWrapper&, const DeadWrapper&) = default;
};

// The pid of the Self's psyche wrapper when that wrapper is dead: its pid
// file names a process that is gone while the psyche's perch still holds
// its `ready` file.
std::optional<std::uint32_t> dead_psyche_wrapper(const AgentId& self);

// The dead psyche wrappers, by Self id: only pid files named
// ".psyche-wrapper-<self>.pid" whose Self passes the id rule.
std::vector<DeadWrapper> dead_psyche_wrappers();

int run_touch_wrapper(const cli::TouchWrapper& command);

}  // namespace tamsel
