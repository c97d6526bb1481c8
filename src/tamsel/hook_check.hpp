#pragma once
// `hook-check`: Claude Code's PreToolUse hook. Messages that wait for the
// session's perch are handed to the agent before the tool runs, as the
// tamsel_messages block in a PreToolUse reply (hook_handout.hpp: what a
// reply holds, what it settles, and how a long message goes in parts). A
// tool call of a subagent takes the messages of that subagent's worker
// perch, never its parent's. Prints nothing when nothing waits; always
// exits 0.

#include <string_view>

#include "cli/records.hpp"

namespace tamsel {

int run_hook_check(const cli::HookCheck& command);

// With the hook record in hand.
void hook_check(std::string_view input);

}  // namespace tamsel
